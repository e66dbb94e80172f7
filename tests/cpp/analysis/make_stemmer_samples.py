# Regenerates stemmer_samples.tsv: python3 make_stemmer_samples.py > stemmer_samples.tsv
# Writes language<TAB>word<TAB>stem rows using the Python snowballstemmer package.
import snowballstemmer
words = {
 "arabic": ["الكتاب", "المدرسة", "يكتبون", "كتابات", "والمعلمون", "فسيكتبونها"],
 "danish": ["undersøgelserne", "hestene", "købte", "kærligheden", "løbende", "bøgerne"],
 "dutch": ["lichamelijke", "opgaven", "huizen", "fietsen", "gevaarlijkheid", "kinderen"],
 "english": ["running", "generously", "connection", "happiness", "ponies", "caresses", "relational", "skies"],
 "finnish": ["taloissa", "kirjoittaminen", "kaupungeissa", "ihmisille", "juoksemme", "päivällä"],
 "french": ["continuellement", "nationalisation", "chevaux", "mangeaient", "heureuse", "éducation"],
 "german": ["aufeinanderfolgenden", "häuser", "möglichkeiten", "kinder", "laufen", "schönheit"],
 "greek": ["καθολικές", "ανθρώπων", "γράφοντας", "πολιτικής", "σπίτια", "δημοκρατία"],
 "hungarian": ["házakban", "emberekkel", "könyveket", "szépségnek", "városokban", "futottunk"],
 "italian": ["abbandonata", "velocemente", "cantavano", "nazionalità", "libri", "gentilezza"],
 "norwegian": ["bøkene", "husene", "undersøkelsene", "kjærligheten", "arbeidet", "løpende"],
 "portuguese": ["trabalhadores", "rapidamente", "cidades", "informação", "cantávamos", "nacionalidade"],
 "romanian": ["frumoasele", "copiilor", "oamenii", "naționalitate", "cântând", "orașelor"],
 "russian": ["книгами", "красивая", "бежали", "человечество", "городов", "национальный"],
 "spanish": ["corriendo", "rápidamente", "ciudades", "nacionalidad", "cantábamos", "información"],
 "swedish": ["husen", "kärleken", "undersökningarna", "springande", "böckerna", "arbetade"],
 "turkish": ["kitaplarımızdan", "evlerde", "güzelliği", "çocukların", "gidiyorum", "arabalarla"],
}
assert len(words) == 17
print("# language\tword\tstem (Snowball 2.2.0 via the Python package snowballstemmer)")
for lang in sorted(words):
    s = snowballstemmer.stemmer(lang)
    for w in words[lang]:
        print(f"{lang}\t{w}\t{s.stemWord(w)}")
