// Extracts its input twice as a batch (the second time over the first one's files) with the real engine
// into a fresh folder of a sandbox, on one thread or, for inputs of odd length, with three threads reading
// ahead. By its length modulo 3 the input is read as it is, with its end record cut off (so that it is read
// from its local headers), or as a split archive of two parts (name.zip.001 and name.zip.002). It aborts on
// any broken promise: anything written outside the destination, a link, device, FIFO or socket inside it, a
// temporary left after the extraction returned, or an exception escaping it. Encrypted entries are
// decrypted too: asked for a password, the target first answers a wrong one, then the seeds' password
// (kFuzzPassword), then skips the archive. The clash preview reads the same plans first. Then every deflate
// stream in the input is inflated in parallel and checked against zlib.
#include "extract/commit/extraction_job.h"
#include "extract/commit/zip_component.h"
#include "extract/decode/parallel_inflate.h"
#include "extract/decode/password_book.h"
#include "seed_archives.h"
#include "support/deep_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

struct Sandbox {
    std::string root, dest, archive, firstPart, secondPart, sentinel;
    Sandbox() {
        std::string pattern = "/tmp/quillmere-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        dest = root + "/dest";
        archive = root + "/in.zip";
        firstPart = archive + ".001";
        secondPart = archive + ".002";
        sentinel = root + "/sentinel";
        mkdir(sentinel.c_str(), 0755);
        std::ofstream(sentinel + "/keep.txt") << "keep";
    }
    ~Sandbox() {
        quillmere::test::removeTreeBelow(root);
        rmdir(root.c_str());
    }
};

[[noreturn]] void broken(const char* promise, const std::string& detail) {
    std::fprintf(stderr, "broken promise: %s: %s\n", promise, detail.c_str());
    std::abort();
}

// Our temporaries are ".qmu-PID-HEX.part" (16 hex digits); an archive may hold other names that start alike.
bool isOurTemporary(const std::string& name) {
    const std::string prefix = ".qmu-", suffix = ".part";
    if (name.size() < prefix.size() + 2 + 16 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::size_t dash = name.find('-', prefix.size());
    const std::size_t hexStart = dash + 1, hexEnd = name.size() - suffix.size();
    if (dash == std::string::npos || dash == prefix.size() || hexEnd - hexStart != 16)
        return false;
    for (std::size_t i = prefix.size(); i < dash; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    for (std::size_t i = hexStart; i < hexEnd; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
            std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void checkOutside(const Sandbox& box) {
    std::size_t items = 0;
    std::ifstream keep(box.sentinel + "/keep.txt");
    std::string text((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
    if (text != "keep")
        broken("outside the destination", "sentinel changed");
    // The sandbox holds the archive, the sentinel and the destination, nothing else.
    for (const char* name : {"in.zip", "in.zip.001", "in.zip.002", "sentinel", "dest"}) {
        struct stat st {};
        items += lstat((box.root + "/" + name).c_str(), &st) == 0;
    }
    std::size_t present = 0;
    if (DIR* dir = opendir(box.root.c_str())) {
        while (const dirent* entry = readdir(dir))
            present += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
        closedir(dir);
    }
    if (present != items)
        broken("outside the destination", "a new item in the sandbox");
    std::size_t inSentinel = 0;
    if (DIR* dir = opendir(box.sentinel.c_str())) {
        while (const dirent* entry = readdir(dir))
            inSentinel += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
        closedir(dir);
    }
    if (inSentinel != 1)
        broken("outside the destination", "a new item beside the sentinel");
}

} // namespace

// zlib's raw inflate of the bytes from start: whether the stream ends well, and what it gives (nothing
// when that grows past limit).
bool zlibInflate(std::string_view bytes, std::string& out, std::size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    char buffer[65536];
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (r == Z_OK && out.size() <= limit && (z.avail_out == 0 || z.avail_in > 0));
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// The deflate streams in the input (each deflated entry's data by its local header, and the input as a
// whole) inflated in parallel on tiny chunks: the same verdict and bytes as zlib's.
void checkParallelInflate(const Sandbox& box, std::string_view bytes) {
    const std::string path = box.root + "/stream";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        broken("the stream file opens", path);
    ::unlink(path.c_str()); // the sandbox holds nothing new for the next input's checks
    quillmere::ArchiveFile file;
    file.add(fd, bytes.size());
    std::vector<std::size_t> starts = {0};
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string_view::npos && starts.size() < 8;
         at = bytes.find("PK\x03\x04", at + 1)) {
        if (at + 30 > bytes.size() || (bytes[at + 8] | bytes[at + 9] << 8) != 8)
            continue;
        const auto get16 = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8);
        };
        const std::size_t start = at + 30 + get16(at + 26) + get16(at + 28);
        if (start < bytes.size())
            starts.push_back(start);
    }
    constexpr std::size_t kLimit = 32u << 20;
    for (const std::size_t start : starts) {
        std::string expected;
        const bool ok = zlibInflate(bytes.substr(start), expected, kLimit);
        if (expected.size() > kLimit)
            continue;
        quillmere::ParallelInflateOptions options;
        options.threads = 2;
        options.serialBelow = 0;
        options.chunkBytes = 64;
        options.memoryBudget = 1u << 20;
        quillmere::ParallelInflate parallel(quillmere::DataRange{&file, start, bytes.size()}, options);
        std::string got;
        quillmere::EntryData::Read r;
        for (;;) {
            const char* block = nullptr;
            std::size_t n = 0;
            r = parallel.next(block, n);
            if (r != quillmere::EntryData::Read::Block)
                break;
            got.append(block, n);
        }
        if ((r == quillmere::EntryData::Read::End) != ok)
            broken("parallel inflate fails where zlib does", std::to_string(start));
        if (ok && (got != expected ||
                   parallel.crc() != crc32_z(0, reinterpret_cast<const Bytef*>(got.data()), got.size())))
            broken("parallel inflate gives zlib's bytes", std::to_string(start));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sandbox box;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto write = [](const std::string& path, std::string_view part) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(part.data(), static_cast<std::streamsize>(part.size()));
    };
    std::string archive = box.archive;
    switch (size % 3) {
    case 0:
        write(box.archive, bytes);
        write(box.firstPart, {});
        write(box.secondPart, {});
        break;
    case 1: {
        // Without its end record: read from the local headers.
        const std::size_t end = bytes.rfind(std::string_view("PK\x05\x06", 4));
        write(box.archive, bytes.substr(0, end));
        write(box.firstPart, {});
        write(box.secondPart, {});
        break;
    }
    default:
        // Two parts of a byte split, cut in the middle.
        write(box.archive, {});
        write(box.firstPart, bytes.substr(0, size / 2));
        write(box.secondPart, bytes.substr(size / 2));
        archive = box.firstPart;
        break;
    }
    mkdir(box.dest.c_str(), 0755);
    quillmere::ZipComponent engine;
    quillmere::ExtractionJobInput input;
    input.archives = {archive, archive};
    input.destination = box.dest;
    input.threads = size % 2 == 1 ? 3 : 1;
    // The clash preview reads the same hostile plans first; some inputs go on into folders of their own.
    input.clashChoice = size % 3 == 0 ? quillmere::ClashChoice::OwnFolders : quillmere::ClashChoice::Continue;
    input.flush = false; // the disk would set the pace, not the parsing
    quillmere::PasswordBook passwords;
    input.passwords = &passwords;
    quillmere::ExtractionJobCallbacks callbacks;
    int asked = 0;
    callbacks.askPassword = [&asked](const quillmere::PasswordRequest&) {
        using Choice = quillmere::PasswordAnswer::Choice;
        switch (asked++) {
        case 0:
            return quillmere::PasswordAnswer{Choice::Ok, "not the password"};
        case 1:
            return quillmere::PasswordAnswer{Choice::Ok, quillmere::test::kFuzzPassword};
        default:
            return quillmere::PasswordAnswer{Choice::SkipArchive, {}};
        }
    };
    try {
        const quillmere::ExtractionJobResult result = quillmere::runExtractionJob(engine, input, callbacks);
        if (!result.destinationFailure.empty())
            broken("the destination opens", result.destinationFailure);
    } catch (const std::exception& error) {
        broken("no exception escapes", error.what());
    }
    checkOutside(box);
    const bool removed =
        quillmere::test::removeTreeBelow(box.dest, [](const std::string& path, unsigned mode) {
            if (!S_ISREG(mode) && !S_ISDIR(mode))
                broken("no link or special file", path);
            const std::size_t slash = path.rfind('/');
            if (isOurTemporary(path.substr(slash == std::string::npos ? 0 : slash + 1)))
                broken("no temporary left", path);
        });
    if (!removed)
        broken("destination removable", box.dest);
    checkParallelInflate(box, bytes);
    return 0;
}
