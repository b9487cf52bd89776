// Encrypted entries of every method we read, decrypted by us: ZipCrypto and WinZip AES over stored,
// deflate, bzip2, LZMA and XZ data, the password checks and the rule that tells a wrong password that
// passed the check by chance from damaged data.
#include "extract/decode/password_book.h"
#include "extract/decode/zip_crypto.h"
#include "support/deep_tree.h"
#include "support/extraction_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {
namespace {

using Tree = std::map<std::string, std::string>;
using test::ZipBuilder;
using Choice = PasswordAnswer::Choice;
using Cipher = ZipBuilder::Cipher;

// Text that compresses, but not to nothing, and spans more than one read buffer.
std::string contents() {
    std::string text;
    std::uint32_t x = 12345;
    while (text.size() < 300000) {
        x = x * 1103515245u + 12345u;
        text += "line " + std::to_string(x >> 20) + (x & 0x100 ? " of the secret\n" : " plain words\n");
    }
    return text;
}

class Encrypted : public test::ExtractionTest {
  protected:
    ExtractionHooks hooks(std::vector<PasswordAnswer> answers, bool canAsk = true) {
        script = std::move(answers);
        asked.clear();
        ExtractionHooks h;
        h.passwords = book.get();
        if (canAsk)
            h.askPassword = [this](const PasswordRequest& request) {
                asked.push_back(request);
                if (asked.size() > script.size())
                    return PasswordAnswer{Choice::SkipAll, {}};
                return script[asked.size() - 1];
            };
        return h;
    }
    static ZipBuilder::Entry secret(std::uint16_t method, Cipher cipher, const std::string& password,
                                    const std::string& data) {
        ZipBuilder::Entry e;
        e.name = "secret.txt";
        e.data = data;
        e.deflate = method == 8;
        e.method = method;
        e.compress = method != 0 && method != 8;
        e.cipher = cipher;
        e.password = password;
        return e;
    }
    void fresh() {
        test::removeTreeBelow(dest());
        book = std::make_unique<PasswordBook>();
    }
    std::unique_ptr<PasswordBook> book = std::make_unique<PasswordBook>();
    std::vector<PasswordAnswer> script;
    std::vector<PasswordRequest> asked;
};

struct Row {
    const char* name;
    std::uint16_t method;
    Cipher cipher;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class EncryptedMethods : public Encrypted, public ::testing::WithParamInterface<Row> {};

TEST_P(EncryptedMethods, RightWrongMissingPasswordsAndTamperedData) {
    const Row row = GetParam();
    const std::string data = contents();
    const std::string path =
        archive("e.zip",
                ZipBuilder().add(secret(row.method, row.cipher, "open sesame", data)).file("plain.txt", "p"));

    // The right password, already in the run: no question, the exact bytes.
    book->add("open sesame");
    ArchiveOutcome outcome = extract(path, hooks({}));
    for (const EntryProblem& p : outcome.problems)
        ADD_FAILURE() << p.entry << ": " << p.reason;
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(destTree(), (Tree{{"plain.txt", "p"}, {"secret.txt", data}}));

    // A wrong password, then the right one.
    fresh();
    outcome = extract(path, hooks({{Choice::Ok, "open says me"}, {Choice::Ok, "open sesame"}}));
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[0].wrongBefore);
    EXPECT_TRUE(asked[1].wrongBefore);
    EXPECT_EQ(destTree().at("secret.txt"), data);

    // No password and nobody to ask.
    fresh();
    outcome = extract(path, hooks({}, false));
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].reason, "password needed");
    EXPECT_EQ(destTree(), (Tree{{"plain.txt", "p"}}));

    // A flipped bit in the ciphertext, with the right password (typed again when asked): damaged data,
    // not a wrong password, and nothing written. AES's authentication code settles it at once; after
    // ZipCrypto's check byte the same password must fail twice.
    fresh();
    ZipBuilder::Entry tampered = secret(row.method, row.cipher, "open sesame", data);
    tampered.tamper = true;
    const std::string bad = archive("bad.zip", ZipBuilder().add(tampered).file("plain.txt", "p"));
    book->add("open sesame");
    outcome = extract(bad, hooks({{Choice::Ok, "open sesame"}}));
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].reason, "damaged data");
    EXPECT_EQ(asked.size(), row.cipher == Cipher::ZipCrypto ? 1u : 0u);
    EXPECT_EQ(destTree(), (Tree{{"plain.txt", "p"}}));
    expectConfined();
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncryptedMethods,
    ::testing::Values(Row{"StoredZipCrypto", 0, Cipher::ZipCrypto},
                      Row{"DeflateZipCrypto", 8, Cipher::ZipCrypto},
                      Row{"Bzip2ZipCrypto", 12, Cipher::ZipCrypto},
                      Row{"LzmaZipCrypto", 14, Cipher::ZipCrypto}, Row{"XzZipCrypto", 95, Cipher::ZipCrypto},
                      Row{"StoredAes128", 0, Cipher::Aes128}, Row{"DeflateAes128", 8, Cipher::Aes128},
                      Row{"Bzip2Aes128", 12, Cipher::Aes128}, Row{"LzmaAes128", 14, Cipher::Aes128},
                      Row{"XzAes128", 95, Cipher::Aes128}, Row{"StoredAes256", 0, Cipher::Aes256},
                      Row{"DeflateAes256", 8, Cipher::Aes256}, Row{"Bzip2Aes256", 12, Cipher::Aes256},
                      Row{"LzmaAes256", 14, Cipher::Aes256}, Row{"XzAes256", 95, Cipher::Aes256}),
    [](const auto& row) { return std::string(row.param.name); });

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

TEST_F(Encrypted, ArchivesAsSevenZipWritesThemOpen) {
    // 7-Zip 22.01 (7zz a -tzip -p'seven pw' -mm=LZMA -mem=ZipCrypto, and -mm=BZip2 -mem=AES256) of a
    // file the libarchive of Debian 12 cannot decrypt and decode.
    const std::string text = "Seven says: this is the secret text, seven times over.\n";
    const std::string lzmaZipCrypto = fromHex(
        "504b03043f0003000e00b032935da504b9c3530000006e00000005000000732e747874b34526bacd6337bf3127a83ee2f1fd"
        "149c11c847a69b43e523aaa248e1cbee9e18f16b63d0ae349645537f64d9996e880c1ba6b8a58db5f28a251a9502ffe74051"
        "6360419aa50b68e66b07b65eadfdf8dadf64504b01023f033f0003000e00b032935da504b9c3530000006e00000005002400"
        "0000000000002080a48100000000732e7478740a00200000000000010018001d326f30818fdd010000000000000000000000"
        "0000000000504b0506000000000100010057000000760000000000");
    const std::string bzip2Aes256 = fromHex(
        "504b0304330001006300b032935d00000000790000006e00000005000b00732e7478740199070002004145030c0018f5d274"
        "b6b066e62be0898398fa7181d390058252f4ec3ad29a55893c8923f0e16346513cea5c9feafe4ac3017b0e0efa30c9a563ff"
        "48d8262033b985bdedb7d1caf10984dd2f81fbd556a3a4b8141655d76d2ec89e431ebd3932208a834645cd053646ee7be501"
        "c58f12c4285f400317cde4b2cc52d5a453504b01023f03330001006300b032935d00000000790000006e00000005002f0000"
        "00000000002080a48100000000732e7478740a00200000000000010018001d326f30818fdd01000000000000000000000000"
        "000000000199070002004145030c00504b0506000000000100010062000000a70000000000");
    for (const std::string* bytes : {&lzmaZipCrypto, &bzip2Aes256}) {
        const std::string path = box.path("archives/seven.zip");
        std::ofstream(path, std::ios::binary) << *bytes;
        fresh();
        book->add("seven pw");
        const ArchiveOutcome outcome = extract(path, hooks({}));
        for (const EntryProblem& p : outcome.problems)
            ADD_FAILURE() << p.entry << ": " << p.reason;
        EXPECT_EQ(destTree(), (Tree{{"s.txt", text + text}}));
    }
}

TEST_F(Encrypted, Aes192AndAe1WhoseCrcIsCheckedToo) {
    const std::string data = contents();
    ZipBuilder::Entry ae1 = secret(12, Cipher::Aes192, "pw", data);
    ae1.aesVersion = 1;
    ZipBuilder::Entry badCrc = secret(8, Cipher::Aes192, "pw", data);
    badCrc.name = "bad-crc.txt";
    badCrc.aesVersion = 1;
    badCrc.crc = 0x12345678; // the authentication code holds, the CRC does not
    book->add("pw");
    const ArchiveOutcome outcome = extract(archive("ae1.zip", ZipBuilder().add(ae1).add(badCrc)), hooks({}));
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].entry, "bad-crc.txt");
    EXPECT_EQ(outcome.problems[0].reason, "damaged data");
    EXPECT_EQ(destTree(), (Tree{{"secret.txt", data}}));
}

TEST_F(Encrypted, ZipCryptoWithSizesAfterTheDataChecksTheTimeByteOrTheCrcByte) {
    ZipBuilder::Entry e = secret(8, Cipher::ZipCrypto, "pw", "timed contents");
    e.flags = 0x0008;
    e.mtimeDos = 0x5a21ab00; // a time byte unlike the CRC's high byte
    ZipBuilder::Entry crcByte = e;
    crcByte.name = "crc-byte.txt";
    crcByte.checkByteFromCrc = true;
    book->add("pw");
    const ArchiveOutcome outcome = extract(archive("bit3.zip", ZipBuilder().add(e).add(crcByte)), hooks({}));
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    EXPECT_EQ(destTree(), (Tree{{"crc-byte.txt", "timed contents"}, {"secret.txt", "timed contents"}}));
}

// A wrong password that passes ZipCrypto's one-byte check for the archive's first entry (found by trying).
std::string falseMatch(const std::string& archivePath, const std::string& right) {
    const int fd = open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    ArchiveFile file;
    file.add(fd, static_cast<std::uint64_t>(st.st_size));
    const ZipDirectory directory = readCentralDirectory(file);
    EntryLock lock;
    EXPECT_EQ(readEntryLock(file, directory.entries.at(0), lock), "");
    std::string found;
    for (int i = 0; found.empty() && i < 100000; ++i) {
        const std::string candidate = "guess " + std::to_string(i);
        if (candidate != right && EntryKey::open(lock, candidate))
            found = candidate;
    }
    return found;
}

TEST_F(Encrypted, WrongPasswordPassingTheCheckByteAsksAgainInsteadOfCallingTheDataDamaged) {
    const std::string data = contents();
    const std::string path = archive("e.zip", ZipBuilder().add(secret(12, Cipher::ZipCrypto, "right", data)));
    const std::string lucky = falseMatch(path, "right");
    ASSERT_FALSE(lucky.empty());
    book->add(lucky);
    ArchiveOutcome outcome = extract(path, hooks({{Choice::Ok, "right"}}));
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    ASSERT_EQ(asked.size(), 1u)
        << "the run's password passed the check, failed on the data, and was not believed";
    EXPECT_EQ(destTree(), (Tree{{"secret.txt", data}}));

    // Typed by the user, then skipped: the data failed after the check, which is all we know.
    fresh();
    outcome = extract(path, hooks({{Choice::Ok, lucky.c_str()}, {Choice::SkipArchive, {}}}));
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(outcome.problems[0].reason, "damaged data");
    EXPECT_EQ(destTree(), Tree{});
}

TEST_F(Encrypted, PasswordThatOpenedAnotherEntryDoesNotHideTheOneThatOpensThisEntry) {
    // The first entry's password passes the second entry's check byte by chance; the second entry has a
    // password of its own, also in the run.
    const std::string data = contents();
    const std::string probe =
        archive("probe.zip", ZipBuilder().add(secret(8, Cipher::ZipCrypto, "second", data)));
    const std::string lucky = falseMatch(probe, "second");
    ASSERT_FALSE(lucky.empty());
    ZipBuilder::Entry first = secret(0, Cipher::ZipCrypto, lucky, "first");
    first.name = "first.txt";
    const std::string path =
        archive("two.zip", ZipBuilder().add(first).add(secret(8, Cipher::ZipCrypto, "second", data)));
    book->add(lucky);
    book->add("second");
    const ArchiveOutcome outcome = extract(path, hooks({}));
    for (const EntryProblem& p : outcome.problems)
        ADD_FAILURE() << p.entry << ": " << p.reason;
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(destTree(), (Tree{{"first.txt", "first"}, {"secret.txt", data}}));
}

TEST_F(Encrypted, MethodsWeDoNotReadAreUnsupportedOnceThePasswordIsAccepted) {
    ZipBuilder::Entry zstd = secret(0, Cipher::Aes256, "pw", "zstd frames would be here");
    zstd.method = 93;
    ZipBuilder::Entry strong = secret(0, Cipher::None, "", "strong encryption");
    strong.name = "strong.bin";
    strong.flags = 0x0041;
    const ArchiveOutcome outcome = extract(archive("odd.zip", ZipBuilder().add(zstd).add(strong)),
                                           hooks({{Choice::Ok, "not it"}, {Choice::Ok, "pw"}}));
    ASSERT_EQ(outcome.problems.size(), 2u);
    EXPECT_EQ(outcome.problems[0].reason, "unsupported compression method");
    EXPECT_EQ(asked.size(), 2u) << "a wrong password is still wrong";
    EXPECT_EQ(outcome.problems[1].reason, "unsupported compression method");
    EXPECT_EQ(destTree(), Tree{});
}

TEST_F(Encrypted, CutShortHeadersAreDamagedData) {
    ZipBuilder::Entry aes = secret(0, Cipher::None, "", "0123456789abcdef");
    aes.method = 99;
    aes.flags = 0x0001; // AES without its field
    ZipBuilder::Entry zc = secret(0, Cipher::None, "", "short");
    zc.name = "short.txt";
    zc.flags = 0x0001; // fewer bytes than ZipCrypto's header
    book->add("pw");
    const ArchiveOutcome outcome = extract(archive("cut.zip", ZipBuilder().add(aes).add(zc)), hooks({}));
    ASSERT_EQ(outcome.problems.size(), 2u);
    EXPECT_EQ(outcome.problems[0].reason, "damaged data");
    EXPECT_EQ(outcome.problems[1].reason, "damaged data");
}

} // namespace
} // namespace quillmere
