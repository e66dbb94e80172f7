// Routes every C++ allocation of the module (operator new and delete, including the aligned and
// sized forms) to mimalloc. This must be the only translation unit that includes the header. The
// module is linked with hidden symbols, so these definitions bind inside the module only and
// never replace the operators of the interpreter or of other extension modules.
#include <mimalloc-new-delete.h>
