// zrvpack: builds an upgrade archive from firmware images and, optionally, appends it to a copy
// of the tool so that the tool carries its own payload.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include "version.h"
#include <string>
#include <vector>
#include <sys/stat.h>
#include "app/option_table.h"
#include "app/payload_info.h"
#include "base/file_write.h"
#include "base/text.h"
#include "payload/archive.h"
#include "payload/builders.h"
#include "payload/load_payloads.h"
#include "payload/payload_types.h"
#include "payload/signature.h"
#include "payload/trailer.h"
#include "firmware_tag.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Help text handed to the option table in main. Its openssl recipe depends on the archive layout:
// --prepare writes everything that comes before the signature, so joining the two files with cat
// completes the archive. If the signature moves within the archive, this text has to change too.
const char* synopsis =
    "Usage: zrvpack IMAGE... [--caption TEXT] [--sign KEY.pem] [--bundle PROGRAM] -o OUTPUT\n"
    "  or:  zrvpack --sign KEY.pem IN.qor -o OUT.qor\n"
    "  or:  zrvpack --bundle PROGRAM [--caption TEXT] [--sign KEY.pem] IN.qor -o OUTPUT\n"
    "  or:  zrvpack --prepare PUB.pem IN.qor -o BODY.qor\n"
    "  or:  zrvpack --verify --trust PUB.pem [--trust PUB.pem]... FILE\n"
    "  or:  zrvpack --info [--trust PUB.pem]... FILE\n"
    "  or:  zrvpack --web DIR [IMAGE... | ARCHIVE] [--site SITE]\n"
    "Builds an upgrade archive from firmware images. An IMAGE is --clock FILE, --clock-515 FILE,\n"
    "--gps FILE (each with its version option) or --demo. The clock image (.s19/.glo S-records or\n"
    ".brx/.tfw ROM image text) becomes XGATE clock records, the GPS image (.rom S-records or a ready\n"
    ".gps image) GPS blocks.\n"
    "\n"
    "--bundle writes a copy of PROGRAM (zrvupdate) with the archive behind it, executable as PROGRAM\n"
    "is: the archive built from the images, or an existing one IN.qor as it is (its signature kept).\n"
    "\n"
    "--sign with IN.qor signs an existing archive (an older signature is replaced). --prepare writes\n"
    "the bytes to sign for a key kept on another machine, where openssl alone signs them:\n"
    "\n"
    "  openssl dgst -sha256 -sign KEY.pem -out SIG BODY.qor\n"
    "\n"
    "  cat BODY.qor SIG >SIGNED.qor\n"
    "\n"
    "--verify checks the signature of an archive, or of the archive behind a bundled program: exit\n"
    "status 0 when one of the public keys signed it, 1 when not. --info shows what the archive holds\n"
    "and the offset where its signature begins.\n"
    "\n"
    "--web makes the folder a vendor hosts on a static HTTPS server: the upgrade page with the\n"
    "archive inside as payload.zrv (an existing ARCHIVE, or the one built from the images); without\n"
    "an archive the page asks the user for an upgrade file. SITE is the built page (emcmake cmake -S .\n"
    "-B build/web -DZRV_WEB=ON; cmake --build build/web --target zrv_web); by default $ZRV_WEB_SITE,\n"
    "else build/web/site beside this program's build folder.\n"
    "\n";

// Gives the part after the last dot in lower case and without the dot, the form loadInto looks up:
// "A.S19" gives "s19". A path without a dot gives an empty string.
std::string extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    std::string e = dot == std::string::npos ? "" : path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// Builds one S1 line: byte count, 16-bit address, data and checksum in hex. The count covers the
// two address bytes, the data and the checksum, hence 3 + size, so the data may be at most 252
// bytes. Address bits above 16 are dropped.
std::string sRecord(uint32_t address, const Bytes& data) {
    Bytes body = {static_cast<uint8_t>(3 + data.size()), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : body) sum += b;
    // The checksum is the complement of the low byte of the sum over count, address and data. With
    // no data at 0x4000 the sum is 0x03 + 0x40 + 0x00 = 0x43, the checksum 0xBC and the line
    // S1034000BC.
    body.push_back(static_cast<uint8_t>(~sum));
    static const char digits[] = "0123456789ABCDEF";
    std::string line = "S1";
    for (uint8_t b : body) {
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 15]);
    }
    return line + "\n";
}

// S-records of generated firmware from..to, beginning with its version tag (the simulated clock
// answers that version once it runs the image).
std::string demoImage(uint32_t from, uint32_t to, unsigned seed, const std::string& tag) {
    std::string text;
    for (uint32_t a = from; a < to; a += 32) {
        Bytes data(32);
        for (size_t i = 0; i < data.size(); ++i) {
            const size_t at = a - from + i;
            data[i] = at < tag.size() ? static_cast<uint8_t>(tag[at]) : static_cast<uint8_t>((a + i) * seed >> 3);
        }
        text += sRecord(a, data);
    }
    return text;
}

// Replaces bytes with the whole file. An empty file counts as read, so the callers judge the
// content themselves.
bool readFile(const std::string& path, Bytes& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The upgrade archive in the file at path; false with the reason on standard error.
bool readArchive(const std::string& path, Bytes& archive) {
    if (!readFile(path, archive)) {
        std::cerr << "zrvpack: cannot read " << path << "\n";
        return false;
    }
    // An empty directory is the sign of a file that is no archive; an archive without entries is
    // refused the same way.
    if (readArchiveDirectory(archive.data(), archive.size()).empty()) {
        std::cerr << "zrvpack: " << path << ": not an upgrade archive\n";
        return false;
    }
    return true;
}

// The archive of a file: the file itself, or the archive behind a bundled program (with the
// caption its trailer gives, if any).
bool archiveOf(const std::string& path, Bytes& archive, std::optional<std::string>* caption = nullptr) {
    // The whole file is read first because either form may come: the magic at the very start means
    // a bare archive, anything else is searched for a trailer near its end. The magic is all that
    // is checked of a bare archive, and the caption is then left as the caller set it.
    Bytes bytes;
    if (!readFile(path, bytes)) return false;
    if (bytes.size() >= archiveMagic.size() && std::equal(archiveMagic.begin(), archiveMagic.end(), bytes.begin())) {
        archive = std::move(bytes);
        return true;
    }
    std::FILE* f = BinFile::openFile(path, "rb");
    if (f == nullptr) return false;
    // The trailer need not end at the end of the file, so the search end is asked for instead of
    // using the file size. That function works on a stdio stream, which is why the file is opened
    // a second time.
    const int64_t end = trailerSearchEnd(f, static_cast<int64_t>(bytes.size()));
    std::fclose(f);
    Trailer trailer;
    // The scan gets the 1024 bytes before end, so a smaller end would put the pointer ahead of the
    // buffer. The upper limit keeps the offset within the 32 bits it is passed in.
    if (end <= 1024 || end > 0xFFFFFFFFll ||
        !scanTrailer(bytes.data() + end - 1024, static_cast<uint32_t>(end), trailer))
        return false;
    // The archive lies directly before the trailer's tag, and the trailer gives its length. With
    // the tag at 5000 and a length of 1200 the bytes 3800 to 4999 are taken.
    archive.assign(bytes.begin() + (trailer.tagOffset - trailer.length), bytes.begin() + trailer.tagOffset);
    if (caption != nullptr) *caption = trailer.caption;
    return true;
}

// The public keys of --trust; false with the reason on standard error.
bool readTrust(const std::vector<std::string>& trusted, PayloadTrust& trust) {
    // Keys are added behind those already in trust. The first bad file ends the loop, and the keys
    // read before it stay in, so a caller must not use trust after false.
    for (const std::string& keyPath : trusted) {
        Bytes pem;
        PublicKey key;
        std::string why;
        if (!readFile(keyPath, pem)) {
            std::cerr << "zrvpack: cannot read " << keyPath << "\n";
            return false;
        }
        if (!parsePublicKeyPem(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), key, &why)) {
            std::cerr << "zrvpack: " << keyPath << ": " << why << "\n";
            return false;
        }
        trust.keys.push_back(std::move(key));
    }
    return true;
}

// Returns 2 when a key file does not read or parse, so that a script can tell this from 1, which
// means no archive or no accepted signature.
int verify(const std::vector<std::string>& trusted, const std::string& path) {
    PayloadTrust trust;
    if (!readTrust(trusted, trust)) return 2;
    Bytes archive;
    if (!archiveOf(path, archive)) {
        std::cerr << "zrvpack: " << path << ": no upgrade archive in it\n";
        return 1;
    }
    // The message goes through visibleText so that control bytes it may carry are shown as escapes
    // and do not act on the terminal.
    if (const Status checked = checkPayloadTrust(trust, "qor", archive); !checked) {
        std::cout << path << ": " << visibleText(checked.message()) << "\n";
        return 1;
    }
    std::cout << path << ": signed by " << trustedSigner(trust, archive) << "\n";
    return 0;
}

bool signInto(Bytes& archive, const std::string& keyPath) {
    Bytes pem;
    if (!readFile(keyPath, pem)) {
        std::cerr << "zrvpack: cannot read " << keyPath << "\n";
        return false;
    }
    // Signing writes to a separate buffer, and archive is replaced only after success; on false
    // the caller still has the bytes it passed in.
    Bytes signedArchive;
    const Status signedOk =
        signArchive(archive, std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), signedArchive);
    if (!signedOk) {
        std::cerr << "zrvpack: " << keyPath << ": " << signedOk.message() << "\n";
        return false;
    }
    archive = std::move(signedArchive);
    return true;
}

// Writes the file whole (see writeFileWhole); false with the file and the reason on standard error.
bool writeFile(const std::string& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt) {
    const Status written = writeFileWhole(path, bytes, mode);
    if (!written) std::cerr << "zrvpack: " << written.message() << "\n";
    return static_cast<bool>(written);
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    return writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// What an archive (or the archive behind a bundled program) holds, as zrvupdate --info shows it;
// with --trust keys, whether one of them signed it and, when none did, why.
int info(const std::vector<std::string>& trusted, const std::string& path) {
    // The keys go into the set payloadTrust() returns, unlike the local one in verify, because
    // describePayload below takes no trust argument. Without --trust the list is empty and nothing
    // is added.
    if (!readTrust(trusted, payloadTrust())) return 2;
    Bytes archive;
    std::optional<std::string> caption;
    // archiveOf accepts a bare archive by its magic alone, so the directory is checked here as
    // well before loading.
    if (!archiveOf(path, archive, &caption) || readArchiveDirectory(archive.data(), archive.size()).empty()) {
        std::cerr << "zrvpack: " << path << ": no upgrade archive in it\n";
        return 1;
    }
    PayloadSet set;
    BinFile::BufferReader reader(archive.data(), static_cast<uint32_t>(archive.size()));
    if (const Status loaded = loadArchive(set, &reader); !loaded) {
        std::cerr << "zrvpack: " << path << ": " << visibleText(loaded.message()) << "\n";
        return 1;
    }
    // Set after loadArchive so that loading cannot replace the trailer's caption. A bare archive
    // has no trailer and leaves the set's caption untouched.
    if (caption) set.payloadCaption = utf8ToUtf16(*caption);
    std::cout << visibleLines(describePayload(set, archive));
    return 0;
}

// Writes the archive to output, or with a program a copy of it with the archive and its trailer
// behind it, made with the program's permissions (so that it runs as it is; never set-user-ID
// or set-group-ID). False with the reason on standard error; nothing is written when the program
// does not read.
bool writeOutput(const std::string& output, const Bytes& archive, const std::string& program, const std::string& caption) {
    const std::string_view archiveBytes(reinterpret_cast<const char*>(archive.data()), archive.size());
    if (program.empty()) return writeFile(output, archiveBytes);
    Bytes copy;
    struct stat source {};
    if (!readFile(program, copy) || ::stat(program.c_str(), &source) != 0) {
        std::cerr << "zrvpack: cannot read " << program << "\n";
        return false;
    }
    std::string bytes(copy.begin(), copy.end());
    bytes += archiveBytes;
    bytes += trailerText(archive.size(), "qor", caption);
    return writeFile(output, bytes, static_cast<unsigned>(source.st_mode & 0777));
}

// Loads one image file into set, with the loader chosen by the file's extension. The file is
// opened first so that a wrong path is reported as such and not as an unknown type.
bool loadInto(PayloadSet& set, const std::string& path, PayloadContent wanted) {
    BinFile::FileReader reader(path);
    if (!reader.ok()) {
        std::cerr << "zrvpack: cannot open " << path << "\n";
        return false;
    }
    const std::string e = extension(path);
    const PayloadType* type = findPayloadType(e);
    // A known type with the other content is refused too, so a GPS image given to --clock does not
    // land in the set as one.
    if (type == nullptr || type->content != wanted) {
        std::cerr << "zrvpack: " << path << ": unknown image type '" << e << "' (use "
                  << payloadExtensions(wanted) << ")\n";
        return false;
    }
    const Status loaded = type->load(set, &reader);
    // A loader can succeed without finding a record, so the image it should have filled is checked
    // as well. The loader's reason is added to the message only when it reported a failure.
    const bool empty = wanted == PayloadContent::Gps ? set.gpsImage.empty() : set.xgateImage.empty();
    if (!loaded || empty) {
        std::cerr << "zrvpack: " << path << ": not a valid " << (wanted == PayloadContent::Gps ? "GPS" : "clock")
                  << " image" << (loaded ? std::string() : ": " + loaded.message()) << "\n";
        return false;
    }
    return true;
}

namespace fs = std::filesystem;

// The page's files, as the zrv_web target builds them (sw.js, the offline worker, lists the rest).
constexpr const char* webFiles[] = {"index.html", "style.css", "zrv_enums.js", "app.js", "zrvupdate.js",
                                    "zrvupdate.wasm", "timer_worker.js", "sw.js", "manifest.webmanifest",
                                    "icon.svg"};

// Where the built page is: --site, else $ZRV_WEB_SITE, else build/web/site beside the build
// folder this program was built in (build/native/zrvpack -> build/web/site).
fs::path webSite(const std::string& site, const char* program) {
    if (!site.empty()) return site;
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv("ZRV_WEB_SITE"); env != nullptr && *env != 0) return env;
    std::error_code error;
    // The link leads to the running file itself, however it was started. Where it cannot be
    // resolved, argv[0] is taken relative to the current directory, which finds the program only
    // if it was started by a path.
    fs::path self = fs::canonical("/proc/self/exe", error);
    if (error) self = fs::absolute(program, error);
    return self.parent_path().parent_path() / "web" / "site";
}

// Copies the page into dir; a payload.zrv left there from before is removed (the caller writes
// the new one). False with the reason on standard error.
bool copyWebSite(const fs::path& site, const fs::path& dir) {
    // All files are looked for before the first one is copied, so an incomplete build leaves the
    // target folder untouched.
    for (const char* name : webFiles) {
        if (!fs::is_regular_file(site / name)) {
            std::cerr << "zrvpack: " << (site / name).string()
                      << " is missing: build the page first (emcmake cmake -S . -B build/web -DZRV_WEB=ON;"
                         " cmake --build build/web --target zrv_web) or name it with --site\n";
            return false;
        }
    }
    std::error_code error;
    // A folder that exists already is no error here, so the page can be renewed in place; the
    // copies below overwrite for the same reason.
    fs::create_directories(dir, error);
    if (error) {
        std::cerr << "zrvpack: cannot make " << dir.string() << ": " << error.message() << "\n";
        return false;
    }
    for (const char* name : webFiles) {
        fs::copy_file(site / name, dir / name, fs::copy_options::overwrite_existing, error);
        if (error) {
            std::cerr << "zrvpack: cannot copy " << name << " into " << dir.string() << ": " << error.message() << "\n";
            return false;
        }
    }
    // Removed only after all copies succeeded, so a failed copy keeps the old payload. The error
    // is not looked at, as there is often no such file.
    fs::remove(dir / "payload.zrv", error);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output, clockPath, gpsPath, caption, bundle;
    std::string clockVersion = "F2.30", gpsVersion = "1.60", clock515Path, clock515Version = "E1.14";
    std::string signKey, input, prepareKey, webDir, site;
    std::vector<std::string> trusted;
    bool demo = false, verifyOnly = false, infoOnly = false;
    const OptionTable options(
        "zrvpack", synopsis,
        {
            {"Archive:", 'o', "output", "OUTPUT", "the archive (or with --bundle the program) to write", optionText(output)},
            {"", 0, "clock", "FILE", "the XGATE clock image (.s19, .glo, .brx, .tfw)", optionText(clockPath)},
            {"", 0, "clock-version", "V", "its version (F2.30)", optionText(clockVersion)},
            {"", 0, "clock-515", "FILE",
             "the records of non-XGATE clocks as they are sent: 515 bytes each, back to back (a short last "
             "record is padded with zeros)",
             optionText(clock515Path)},
            {"", 0, "clock-515-version", "V", "their version (E1.14)", optionText(clock515Version)},
            {"", 0, "gps", "FILE", "the GPS image (.rom S-records or a ready .gps image)", optionText(gpsPath)},
            {"", 0, "gps-version", "V", "its version (1.60)", optionText(gpsVersion)},
            {"", 0, "caption", "TEXT", "the caption the tool shows", optionText(caption)},
            {"", 0, "bundle", "PROGRAM", "write a copy of PROGRAM with the archive appended behind it", optionText(bundle)},
            {"", 0, "demo", "", "use generated images: a clock image of 46 records and a GPS image of 4096 bytes, each naming its version", optionFlag(demo)},
            {"Signatures:", 0, "sign", "KEY.pem",
             "sign the archive with an ECDSA P-256 private key (PEM, as openssl writes it)", optionText(signKey)},
            {"", 0, "prepare", "PUB.pem", "lay IN.qor out for signing by this public key's owner", optionText(prepareKey)},
            {"", 0, "verify", "", "check the signature of FILE", optionFlag(verifyOnly)},
            {"", 0, "info", "", "show what FILE holds and where its signature begins", optionFlag(infoOnly)},
            {"", 0, "trust", "PUB.pem", "a public key --verify and --info check against (once per key)",
             optionAppend(trusted)},
            {"Web:", 0, "web", "DIR", "make the folder of the upgrade page", optionText(webDir)},
            {"", 0, "site", "SITE", "the built page to copy into DIR", optionText(site)},
        },
        "zrvpack " ZRV_VERSION_TEXT);
    std::vector<std::string> operands;
    if (const auto end = options.conclude(options.parse(argc, argv, operands))) return *end;
    if (operands.size() > 1) return options.refuse("one input file at most, not " + operands[0] + " and " + operands[1]);
    if (!operands.empty()) input = operands.front();
    if (verifyOnly) {
        if (trusted.empty() || input.empty()) return options.refuse("--verify needs --trust PUB.pem and a file");
        return verify(trusted, input);
    }
    if (infoOnly) {
        if (input.empty()) return options.refuse("--info needs a file: an archive or a bundled program");
        return info(trusted, input);
    }
    if (!webDir.empty()) {
        if (!output.empty() || !bundle.empty())
            return options.refuse("--web writes DIR/payload.zrv itself: no -o or --bundle with it");
        if (!copyWebSite(webSite(site, argv[0]), webDir)) return 1;
        const std::string payload = (fs::path(webDir) / "payload.zrv").string();
        if (!input.empty()) {
            Bytes archive;
            if (!readArchive(input, archive)) return 1;
            if (!signKey.empty() && !signInto(archive, signKey)) return 1;
            if (!writeFile(payload, archive)) return 1;
            std::cout << webDir << ": the upgrade page with " << input << " as payload.zrv\n";
            return 0;
        }
        if (!demo && clockPath.empty() && clock515Path.empty() && gpsPath.empty()) {
            std::cout << webDir << ": the upgrade page without a payload (it asks for an upgrade file)\n";
            return 0;
        }
        output = payload;  // the archive built below goes beside the page
    }
    if (!prepareKey.empty()) {
        Bytes pem, archive;
        PublicKey key;
        std::string why = "cannot be read";
        if (!readFile(prepareKey, pem) ||
            !parsePublicKeyPem(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), key, &why)) {
            std::cerr << "zrvpack: " << prepareKey << ": " << why << "\n";
            return 2;
        }
        if (input.empty() || output.empty()) return options.refuse("--prepare PUB.pem IN.qor -o BODY.qor");
        if (!readArchive(input, archive)) return 1;
        if (!writeFile(output, archiveForSigning(archive.data(), archive.size(), key.fingerprint))) return 1;
        return 0;
    }
    const bool images = demo || !clockPath.empty() || !clock515Path.empty() || !gpsPath.empty();
    if (!input.empty()) {
        // An existing archive: signed, or bundled as it is (a signature made elsewhere kept).
        if (images) return options.refuse("either images or an existing archive (" + input + "), not both");
        if (signKey.empty() && bundle.empty())
            return options.refuse("an existing archive is signed or bundled: --sign KEY.pem or --bundle PROGRAM, with " +
                                  input + " -o OUTPUT");
        if (output.empty()) return options.refuse("no output named: give -o OUTPUT");
        Bytes archive;
        if (!readArchive(input, archive)) return 1;
        if (!signKey.empty() && !signInto(archive, signKey)) return 1;
        if (!writeOutput(output, archive, bundle, caption)) return 1;
        const ArchiveSignature signature = findArchiveSignature(archive.data(), archive.size());
        std::cout << output << ": " << (bundle.empty() ? "" : bundle + " with ") << input
                  << (signature.present ? ", signed by key " + visibleText(signature.keyFingerprint) : ", unsigned")
                  << "\n";
        return 0;
    }
    if (!images)
        return options.refuse("no images: give --clock FILE, --clock-515 FILE, --gps FILE or --demo"
                              " (or an existing archive to sign or bundle)");
    if (output.empty()) return options.refuse("no output named: give -o OUTPUT");
    PayloadSet set;
    if (demo) {
        const std::string clock = demoImage(0x4000, 0x10000, 7, firmwareTagText(clockFirmwareTag, clockVersion));
        BinFile::BufferReader clockReader(clock.data(), static_cast<uint32_t>(clock.size()));
        const std::string gps = demoImage(0x1000, 0x2000, 13, firmwareTagText(gpsFirmwareTag, gpsVersion));
        BinFile::BufferReader gpsReader(gps.data(), static_cast<uint32_t>(gps.size()));
        if (!loadSRecordImage(set, &clockReader) || !buildGpsFromSRecords(set, &gpsReader)) {
            std::cerr << "zrvpack: the demo images do not build\n";
            return 1;
        }
    }
    if (!clockPath.empty() && !loadInto(set, clockPath, PayloadContent::Clock)) return 1;
    if (!gpsPath.empty() && !loadInto(set, gpsPath, PayloadContent::Gps)) return 1;
    if (!clock515Path.empty()) {
        BinFile::FileReader reader(clock515Path);
        const Status loaded = loadRawRecords(set, &reader, 515);
        if (!loaded || set.nonXgateImage.empty()) {
            std::cerr << "zrvpack: " << clock515Path << ": "
                      << (loaded ? std::string("holds no records") : loaded.message()) << "\n";
            return 1;
        }
    }

    std::vector<ArchiveEntry> entries;
    if (!set.xgateImage.empty()) entries.push_back({ArchiveEntryType::XgateRecords, "", clockVersion, &set.xgateImage});
    if (!set.nonXgateImage.empty())
        entries.push_back({ArchiveEntryType::NonXgateRecords, "", clock515Version, &set.nonXgateImage});
    if (!set.gpsImage.empty()) entries.push_back({ArchiveEntryType::GpsImage, "", gpsVersion, &set.gpsImage});
    Bytes archive = writeArchive(entries);
    if (!signKey.empty() && !signInto(archive, signKey)) return 1;

    if (!writeOutput(output, archive, bundle, caption)) return 1;
    std::cout << output << ": " << set.xgateImage.count() << " XGATE clock records, " << set.nonXgateImage.count()
              << " non-XGATE clock records, " << set.gpsImage.count() << " GPS blocks\n";
    return 0;
}
