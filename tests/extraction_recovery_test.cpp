// Damaged archives give back every entry that is whole; split archives are read as one.
#include "extract/commit/extraction_job.h"
#include "extract/decode/password_book.h"
#include "support/deep_tree.h"
#include "support/extraction_fixture.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace quillmere {
namespace {

using test::directoryOffset;
using test::le32At;
using test::ZipBuilder;
using Tree = std::map<std::string, std::string>;

// Builds archives in memory, damages or splits them, extracts them and compares the tree and the
// reported reasons with what the undamaged parts should give. The cut tests take sampleEntries
// through sampleLayout, which notes where the local parts end, so the expected result of a cut
// follows from its offset. The five-entry helpers serve damage to one entry under a sound
// directory, and the split tests go through runExtractionJob with different thread counts. File
// contents come from a fixed formula, so expected trees are computed again from the same seed and
// size instead of being kept.
void put32At(std::string& bytes, std::size_t at, std::uint32_t value) {
    // Lowest byte first, the byte order of ZIP fields: 0x04034b50 is stored as 50 4b 03 04.
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Text that deflate compresses but not to nothing, different for each seed.
std::string contents(unsigned seed, std::size_t size) {
    std::string out;
    // Unsigned arithmetic wraps, so a seed gives the same text on every platform. Seed 0 starts at
    // x = 1; the first step gives 1103527590, whose upper half 16838 leaves 57 modulo 97, so the
    // text begins "word57 ".
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += "word" + std::to_string((x >> 16) % 97) + (x % 7 == 0 ? "\n" : " ");
    }
    // The last word may run past the size, so the text is cut to exactly the length asked for.
    out.resize(size);
    return out;
}

// Eight entries of every kind recovery meets: deflated with data descriptors of each form, stored, and
// deflated with their sizes in the local header; a folder among them.
std::vector<ZipBuilder::Entry> sampleEntries() {
    std::vector<ZipBuilder::Entry> entries;
    for (unsigned i = 0; i < 8; ++i) {
        ZipBuilder::Entry e;
        e.name = "dir/f" + std::to_string(i) + ".txt";
        e.data = contents(i, 3000 + 1700 * i);
        // Entries 1 and 5 are stored, the other six deflated.
        e.deflate = i % 4 != 1;
        // Entries 0, 3, 4 and 7 have descriptors, and all four are deflated, so their end can be
        // found from the stream; the stored ones keep their sizes in the header.
        e.descriptor = i % 4 == 0 || i % 4 == 3;
        // Entry 3 has a descriptor without signature and entry 4 one with 64-bit sizes; 0 and 7
        // have the common form.
        e.descriptorSignature = i != 3;
        e.descriptor64 = i == 4;
        entries.push_back(e);
        // The folder takes index 3 of the vector, so files from f3 on stand one index after their
        // number: f3 is entry 4, f7 is entry 8. The offsets in the cut table count this way.
        if (i == 2)
            entries.push_back({.name = "dir/sub/", .data = "", .unixMode = 040755});
    }
    return entries;
}

struct Layout {
    std::string bytes;
    std::vector<std::size_t> ends; // where each entry's local part (with its descriptor) ends
    std::size_t directory = 0;
};

// Serializes the archive again after each added entry. The directory follows the last local part
// directly, so the directory offset of an archive of the first n entries is where entry n ends.
// This relies on an entry's bytes not changing when others are added after it.
Layout sampleLayout() {
    const std::vector<ZipBuilder::Entry> entries = sampleEntries();
    Layout layout;
    ZipBuilder prefix;
    for (const ZipBuilder::Entry& e : entries) {
        prefix.add(e);
        layout.ends.push_back(directoryOffset(prefix.bytes()));
    }
    layout.bytes = prefix.bytes();
    layout.directory = directoryOffset(layout.bytes);
    return layout;
}

struct Cut {
    const char* label;
    // A function rather than a number, because the offsets are known only once the layout has been
    // built.
    std::function<std::size_t(const Layout&)> at;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case;
// without it the object would be shown as raw bytes.
void PrintTo(const Cut& c, std::ostream* out) {
    *out << c.label;
}

class CutArchives : public test::ExtractionTest, public ::testing::WithParamInterface<Cut> {};

// Whatever the cut, every entry wholly before it is written and equals its source, nothing else is
// written, and the archive says it is damaged and was read from its local headers.
TEST_P(CutArchives, GiveBackEveryEntryWhollyBeforeTheCut) {
    const Layout layout = sampleLayout();
    const std::size_t cut = GetParam().at(layout);
    // A cut at or past the end would leave the archive whole, and the expectations below would not
    // apply.
    ASSERT_LT(cut, layout.bytes.size());
    const std::string path = box.path("archives/cut.zip");
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // extract opens it.
    std::ofstream(path, std::ios::binary) << layout.bytes.substr(0, cut);
    const ArchiveOutcome outcome = extract(path);

    const std::vector<ZipBuilder::Entry> entries = sampleEntries();
    std::size_t whole = 0;
    Tree sources;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The folder entry has no data and is left out of both the sources and the count.
        if (!entries[i].data.empty())
            sources[entries[i].name] = entries[i].data;
        // Adds 0 or 1. A cut at ends[6] covers entries 0 to 6, which is six files and the folder,
        // so whole becomes 6.
        whole += layout.ends[i] <= cut && !entries[i].data.empty();
    }
    std::size_t written = 0;
    for (const auto& [name, data] : destTree()) {
        // destTree gives folders the value "dir"; only files are compared.
        if (data == "dir")
            continue;
        ASSERT_TRUE(sources.count(name)) << name;
        EXPECT_EQ(data, sources.at(name)) << name;
        ++written;
    }
    EXPECT_EQ(written, whole);
    EXPECT_EQ(outcome.filesWritten, whole);
    EXPECT_EQ(outcome.status, whole > 0 ? ArchiveStatus::Problems : ArchiveStatus::Failed);
    // A local header has 30 fixed bytes before its name. The first name, dir/f0.txt, has 10, so a
    // cut below 40 leaves no complete header to read from; in the table only the cut at 12 does.
    const bool anyHeader = cut >= 30 + entries[0].name.size();
    // The reason depends on whether any directory bytes remain: a cut after the directory's start
    // lacks just the end record, an earlier one lacks the directory itself.
    const std::string detail =
        cut > layout.directory ? "no end record" : "the file ends before its directory";
    EXPECT_EQ(outcome.archiveReason,
              "archive is damaged: " + detail + (anyHeader ? "; read from the entries' own headers" : ""));
    // At most the entry the cut went through is named, as damaged data.
    EXPECT_LE(outcome.problems.size(), 1u);
    for (const EntryProblem& problem : outcome.problems)
        EXPECT_EQ(problem.reason, "damaged data") << problem.entry;
    expectConfined();
}

// The midpoints between two ends fall in the data of the later entry: stored f1, deflated f2, and
// f3 with its unsigned descriptor. From ends[4], 20 bytes on is within f4's fixed header and 33 is
// three bytes into its name. The end record has 22 bytes, so size - 22 removes exactly that record
// and size - 3 leaves 19 bytes of it. A cut in the first descriptor leaves f0's data complete, yet
// f0 does not count as whole.
INSTANTIATE_TEST_SUITE_P(
    Table, CutArchives,
    ::testing::Values(
        Cut{"inside_the_first_header", [](const Layout&) { return std::size_t{12}; }},
        Cut{"inside_the_first_descriptor", [](const Layout& l) { return l.ends[0] - 5; }},
        Cut{"inside_stored_data", [](const Layout& l) { return (l.ends[0] + l.ends[1]) / 2; }},
        Cut{"inside_deflated_data", [](const Layout& l) { return (l.ends[1] + l.ends[2]) / 2; }},
        Cut{"inside_a_header", [](const Layout& l) { return l.ends[4] + 20; }},
        Cut{"inside_a_name", [](const Layout& l) { return l.ends[4] + 33; }},
        Cut{"inside_data_without_signature", [](const Layout& l) { return (l.ends[3] + l.ends[4]) / 2; }},
        Cut{"just_after_an_entry", [](const Layout& l) { return l.ends[6]; }},
        Cut{"inside_the_directory", [](const Layout& l) { return l.directory + 30; }},
        Cut{"just_before_the_end_record", [](const Layout& l) { return l.bytes.size() - 22; }},
        Cut{"inside_the_end_record", [](const Layout& l) { return l.bytes.size() - 3; }}),
    [](const auto& row) { return std::string(row.param.label); });

class Recovery : public test::ExtractionTest {};

// Holds for one digit only, 0 to 9; the names are thus all 6 bytes long, which the header search
// below depends on.
std::string fiveName(int i) {
    std::string name = "e";
    name += static_cast<char>('0' + i);
    return name + ".txt";
}

std::string fiveData(int i) {
    std::string data = "entry ";
    data += static_cast<char>('0' + i);
    data.append(40, 'x');
    return data;
}

// The data must be stored, not deflated, so that a test can find an entry by searching the
// archive's bytes for its text.
ZipBuilder fiveStored() {
    ZipBuilder zip;
    for (int i = 1; i <= 5; ++i)
        zip.file(fiveName(i), fiveData(i));
    return zip;
}

// Gives the expected tree with one entry left out, by its number from 1 to 5.
Tree fiveStoredTree(int without) {
    Tree tree;
    for (int i = 1; i <= 5; ++i)
        if (i != without)
            tree[fiveName(i)] = fiveData(i);
    return tree;
}

struct OneBadEntry {
    const char* label;
    std::function<std::string()> bytes;
};

// Within a sound directory one lying entry fails alone and the others are written; an entry only a local
// header names is never written.
TEST_F(Recovery, OneBadEntryInASoundDirectoryFailsAlone) {
    const std::vector<OneBadEntry> cases = {
        {"bad local header in the middle",
         [] {
             std::string bytes = fiveStored().bytes();
             // Steps back from entry 3's data over its 6-byte name and the 30 fixed header bytes
             // to the start of its local header. The signature check on the next line confirms the
             // place before it is damaged.
             const std::size_t third = bytes.find("entry 3") - 30 - 6;
             EXPECT_EQ(le32At(bytes, third), 0x04034b50u);
             // Breaks the signature in the local header alone; the directory still lists e3.txt
             // with its true offset and sizes.
             bytes[third + 1] = 'X';
             return bytes;
         }},
        {"impossible sizes",
         [] {
             // Entry 3 is stored with 47 bytes of data but states 20 as its compressed size; for a
             // stored entry the two sizes must be equal.
             ZipBuilder zip;
             for (int i = 1; i <= 5; ++i)
                 zip.add({.name = fiveName(i),
                          .data = fiveData(i),
                          .statedCompressedSize = i == 3 ? std::optional<std::uint64_t>(20) : std::nullopt});
             return zip.bytes();
         }},
        {"range past the end",
         [] {
             // Nearly 2 GiB is stated for an entry of a tiny file, so its range runs far past the
             // end. The value still fits the ordinary 32-bit field.
             ZipBuilder zip;
             for (int i = 1; i <= 5; ++i)
                 zip.add({.name = fiveName(i),
                          .data = fiveData(i),
                          .statedCompressedSize =
                              i == 3 ? std::optional<std::uint64_t>(0x7FFFFFF0) : std::nullopt});
             return zip.bytes();
         }},
    };
    for (const OneBadEntry& c : cases) {
        SCOPED_TRACE(c.label);
        // The three cases share one destination, so files of the case before must go, or they
        // would stand in the way of the same names now.
        test::removeTreeBelow(dest());
        const std::string path = box.path("archives/one.zip");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes();
        const ArchiveOutcome outcome = extract(path);
        EXPECT_EQ(outcome.status, ArchiveStatus::Problems);
        // No archive-wide reason: the directory was good enough to be used, and the damage is
        // reported on the entry alone.
        EXPECT_EQ(outcome.archiveReason, "");
        ASSERT_EQ(outcome.problems.size(), 1u);
        EXPECT_EQ(outcome.problems[0].entry, "e3.txt");
        EXPECT_EQ(outcome.problems[0].reason, "damaged data");
        EXPECT_EQ(destTree(), fiveStoredTree(3));
    }
    expectConfined();
}

// A folder entry given back counts as something recovered: the archive has problems, it did not fail.
TEST_F(Recovery, ACutArchiveThatGivesBackOnlyAFolderHasProblems) {
    ZipBuilder zip;
    zip.add({.name = "keep/", .data = "", .unixMode = 040755});
    zip.add({.name = "big.txt", .data = contents(7, 40000), .deflate = true});
    const std::string bytes = zip.bytes();
    const std::string path = box.path("archives/folder-only.zip");
    // Half of the local parts plus 40 bytes lies beyond the small folder entry and big.txt's
    // header but within big.txt's deflated data.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, directoryOffset(bytes) / 2 + 40);
    const ArchiveOutcome outcome = extract(path);
    EXPECT_EQ(outcome.status, ArchiveStatus::Problems);
    EXPECT_TRUE(std::filesystem::is_directory(dest() + "/keep"));
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].entry, "big.txt");
    EXPECT_FALSE(std::filesystem::exists(dest() + "/big.txt"));
}

// Encrypted entries of a cut archive are read with the run's passwords too, also those whose sizes come
// after their data.
TEST_F(Recovery, EncryptedEntriesOfACutArchiveOpenWithTheirPassword) {
    for (const char* encryption : {"zipcrypt", "aes256"}) {
        SCOPED_TRACE(encryption);
        test::removeTreeBelow(dest());
        const std::string path = box.path("archives/secret.zip");
        test::writeLibarchiveZip(path,
                                 {{"one.txt", contents(1, 5000)},
                                  {"two.txt", contents(2, 5000)},
                                  {"three.txt", contents(3, 5000)}},
                                 "deflate", encryption, "pw");
        // The three entries have equal sizes and compress about equally, so the second ends near
        // two thirds of the file and the cut at three quarters falls in the third.
        std::filesystem::resize_file(path, std::filesystem::file_size(path) * 3 / 4);
        PasswordBook book;
        book.add("pw");
        ExtractionHooks hooks;
        hooks.passwords = &book;
        const ArchiveOutcome outcome = extract(path, hooks);
        EXPECT_EQ(outcome.status, ArchiveStatus::Problems);
        ASSERT_EQ(outcome.problems.size(), 1u);
        EXPECT_EQ(outcome.problems[0].entry, "three.txt");
        EXPECT_EQ(outcome.problems[0].reason, "damaged data");
        EXPECT_EQ(destTree(), (Tree{{"one.txt", contents(1, 5000)}, {"two.txt", contents(2, 5000)}}));
    }
    expectConfined();
}

// Finding where each stream ends costs that stream, not what was read beyond it: an archive of many
// small streamed entries is read whole.
TEST_F(Recovery, ManySmallEntriesOfUnknownSizeAreAllRecovered) {
    ZipBuilder zip;
    Tree tree;
    for (unsigned i = 0; i < 400; ++i) {
        const std::string name = "small" + std::to_string(i) + ".txt";
        zip.add({.name = name, .data = contents(i, 300), .deflate = true, .descriptor = true});
        tree[name] = contents(i, 300);
    }
    const std::string bytes = zip.bytes();
    const std::string path = box.path("archives/many.zip");
    // Cuts exactly where the directory starts: all 400 local parts are whole, so no entry has a
    // problem, and the status is Problems only because the directory is gone.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, directoryOffset(bytes));
    const ArchiveOutcome outcome = extract(path);
    EXPECT_EQ(outcome.status, ArchiveStatus::Problems);
    EXPECT_EQ(outcome.problems.size(), 0u);
    EXPECT_EQ(destTree(), tree);
}

TEST_F(Recovery, AnEntryOnlyALocalHeaderNamesIsNeverWritten) {
    const std::string sound = ZipBuilder().file("a.txt", "first").file("b.txt", "second").bytes();
    const std::string smuggled = ZipBuilder().file("smuggled.txt", "not in the directory").bytes();
    // Keeps the local header and data only, without the directory that would list the entry.
    const std::string local = smuggled.substr(0, directoryOffset(smuggled));
    // The smuggled local entry goes between the last entry and the directory, which moves along.
    const std::size_t at = directoryOffset(sound);
    // The insertion comes after both sound entries, so the offsets the directory holds for them
    // stay right.
    std::string bytes = sound.substr(0, at) + local + sound.substr(at);
    // The end record is the last 22 bytes, with the directory's offset at byte 16. It must grow by
    // the inserted length, or it would point at the smuggled header instead of the directory.
    put32At(bytes, bytes.size() - 22 + 16, static_cast<std::uint32_t>(at + local.size()));
    const std::string path = box.path("archives/smuggle.zip");
    std::ofstream(path, std::ios::binary) << bytes;
    const ArchiveOutcome outcome = extract(path);
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    EXPECT_EQ(destTree(), (Tree{{"a.txt", "first"}, {"b.txt", "second"}}));
}

TEST_F(Recovery, RecordsPointingOutsideTheFileAreDamageNeverOk) {
    // A ZIP64 locator pointing past the end, and an empty end record: 42 bytes.
    std::string bytes;
    // The locator's 20 bytes are signature, disk, 64-bit offset and disk count. The offset e8 03
    // is 1000, far past the 42 bytes of the file. Lengths are passed explicitly because the
    // literals contain zero bytes.
    bytes += std::string("PK\x06\x07", 4) + std::string(4, '\0') + std::string("\xe8\x03\0\0\0\0\0\0", 8) +
             std::string("\x01\0\0\0", 4);
    // Taken alone, this end record describes an empty archive, so a reader that ignored the
    // locator could report Ok.
    bytes += std::string("PK\x05\x06", 4) + std::string(18, '\0');
    ASSERT_EQ(bytes.size(), 42u);
    const std::string path = box.path("archives/locator.zip");
    std::ofstream(path, std::ios::binary) << bytes;
    const ArchiveOutcome outcome = extract(path);
    EXPECT_EQ(outcome.status, ArchiveStatus::Failed);
    EXPECT_EQ(outcome.archiveReason, "archive is damaged: the ZIP64 locator points past the end of the file");
}

// Builds one Unicode path extra field: id 0x7075, size, version 1, the CRC-32 of the name in the
// header, then the UTF-8 name. With rightCrc false the field no longer belongs to that header
// name.
std::string unicodeField(const std::string& rawName, const std::string& name, bool rightCrc = true) {
    std::string field = std::string("\x75\x70", 2);
    // Counts the version byte and the four CRC bytes besides the name: "second.txt" gives 5 + 10 =
    // 15.
    const std::size_t size = 5 + name.size();
    field += static_cast<char>(size & 0xFF);
    field += static_cast<char>(size >> 8);
    field += '\1';
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(rawName.data()), static_cast<uInt>(rawName.size())));
    // Flipping one bit is enough for a mismatch.
    if (!rightCrc)
        crc ^= 1;
    for (int i = 0; i < 4; ++i)
        field += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return field + name;
}

TEST_F(Recovery, OfSeveralUnicodePathFieldsTheLastMatchingOneNamesTheEntry) {
    ZipBuilder zip;
    // The first field matches but has an empty name; the later one wins. The literal is split
    // after \xbc because the b and e of "ber" are hex digits and would be taken into the escape.
    zip.add({.name = "old1.txt",
             .data = "one",
             .extraField = unicodeField("old1.txt", "") + unicodeField("old1.txt", "\xc3\xbc"
                                                                                   "ber.txt")});
    // All three fields are in order, but the last has a wrong CRC and is passed over, so the
    // second one names the entry.
    zip.add({.name = "old2.txt",
             .data = "two",
             .extraField = unicodeField("old2.txt", "first.txt") + unicodeField("old2.txt", "second.txt") +
                           unicodeField("old2.txt", "stale.txt", false)});
    const ArchiveOutcome outcome = extract(archive("unicode.zip", zip));
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    EXPECT_EQ(destTree(), (Tree{{"second.txt", "two"},
                                {"\xc3\xbc"
                                 "ber.txt",
                                 "one"}}));
}

// Split archives: both kinds, read through the preparing threads as well as alone.
class SplitArchives : public test::ExtractionTest, public ::testing::WithParamInterface<unsigned> {
  protected:
    ZipBuilder sample() const {
        ZipBuilder zip;
        for (unsigned i = 0; i < 6; ++i)
            zip.add({.name = "s/f" + std::to_string(i) + ".txt",
                     .data = contents(i, 2500),
                     .deflate = i % 2 == 0});
        return zip;
    }
    // Must mirror sample: same names, seeds and sizes, plus the folder that the paths create.
    Tree sampleTree() const {
        Tree tree{{"s", "dir"}};
        for (unsigned i = 0; i < 6; ++i)
            tree["s/f" + std::to_string(i) + ".txt"] = contents(i, 2500);
        return tree;
    }
    // Extracts path as a batch of its own, or after the archive first when one is given, with the
    // thread count of the test's parameter. An empty report text means nothing went wrong.
    BatchReport run(const std::string& path, const std::string& first = {}) {
        ExtractionJobInput input;
        input.archives = {path};
        if (!first.empty())
            input.archives.insert(input.archives.begin(), first);
        input.destination = dest();
        input.threads = GetParam();
        return runExtractionJob(engine, input, {}).report;
    }
    void writeBytes(const std::string& path, const std::string& bytes) const {
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

TEST_P(SplitArchives, DiskNumberedPartsAreReadAsOne) {
    const std::string path = box.path("archives/set.zip");
    sample().disks(3000).writeParts(path);
    // Makes sure the set really has several numbered parts, so that the test cannot pass on an
    // archive that fitted into one.
    ASSERT_TRUE(std::filesystem::exists(box.path("archives/set.z03")));
    // After another archive, so that its plan is read ahead of its turn.
    const BatchReport report = run(path, archive("first.zip", ZipBuilder().file("first.txt", "1")));
    EXPECT_EQ(report.text(), "");
    Tree tree = sampleTree();
    tree["first.txt"] = "1";
    EXPECT_EQ(destTree(), tree);
    expectConfined();
}

TEST_P(SplitArchives, ByteSplitPartsAreReadAsOne) {
    const std::string bytes = sample().bytes();
    const std::string stem = box.path("archives/vol.zip.00");
    // Cuts through headers, data and the directory alike.
    const std::size_t part = bytes.size() / 4 + 1;
    for (std::size_t i = 0; i < 4; ++i)
        writeBytes(stem + std::to_string(i + 1), bytes.substr(i * part, part));
    const BatchReport report = run(stem + "1");
    EXPECT_EQ(report.text(), "");
    EXPECT_EQ(destTree(), sampleTree());
    expectConfined();
}

TEST_P(SplitArchives, AMissingPartIsNamed) {
    // Each archive below lacks a different part: one in the middle of a numbered set, one between
    // 001 and 003, all the parts before a last one, and one after the last present.
    sample().disks(3000).writeParts(box.path("archives/set.zip"));
    std::filesystem::remove(box.path("archives/set.z02"));
    const std::string bytes = sample().bytes();
    writeBytes(box.path("archives/vol.zip.001"), bytes.substr(0, 4000));
    writeBytes(box.path("archives/vol.zip.003"), bytes.substr(4000));
    // The last part of a set alone, without the parts its end record names.
    std::filesystem::copy_file(box.path("archives/set.zip"), box.path("archives/lone.zip"));
    // Equal parts without an end record: the set goes on in a part that is not there.
    writeBytes(box.path("archives/cut.zip.001"), bytes.substr(0, 4000));
    // Takes 4000 bytes at most, as many as the first part, and leaves out the archive's tail with
    // the end record.
    writeBytes(box.path("archives/cut.zip.002"), bytes.substr(4000, 4000));
    for (const auto& [archive, why] :
         {std::pair{"set.zip", "cannot open: part set.z02 is missing"},
          std::pair{"vol.zip.001", "cannot open: part vol.zip.002 is missing"},
          std::pair{"lone.zip", "cannot open: part lone.z01 is missing"},
          std::pair{"cut.zip.001", "cannot open: part cut.zip.003 is missing"}}) {
        SCOPED_TRACE(archive);
        // The report gives the archive's path on one line and the reason below it, indented by two
        // spaces.
        EXPECT_EQ(run(box.path("archives/") + archive).text(),
                  box.path("archives/") + archive + "\n  " + why + "\n");
    }
    // Checked once after the four runs, which share the destination: no entry may be written from
    // a set with a part missing, even if its own bytes are there.
    EXPECT_EQ(destTree(), Tree{});
}

// One thread reads the set alone; with three, the plan of an archive can be prepared before its
// turn.
INSTANTIATE_TEST_SUITE_P(Threads, SplitArchives, ::testing::Values(1u, 3u),
                         [](const auto& row) { return "threads_" + std::to_string(row.param); });

} // namespace
} // namespace quillmere
