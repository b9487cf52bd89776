// Encrypted entries: the run's passwords first, then the user is asked, until the entry opens or is
// skipped. A wrong password never leaves a file behind.
#include "extract/decode/password_book.h"
#include "support/extraction_fixture.h"

namespace quillmere {
namespace {

using Tree = std::map<std::string, std::string>;
using Choice = PasswordAnswer::Choice;

// Runs extractions of encrypted archives against a scripted user and checks the written tree, the
// reasons reported and the number of prompts. hooksAnswering installs the script and ties the
// hooks to the fixture's PasswordBook; a prompt is recorded in asked and gets the answer at the
// same position. Tests that extract several archives pass the same hooks again, so typed passwords
// and Skip All carry over from one archive to the next. The parameterized suite fills the book
// before the run instead, to tell "wrong password" from "password needed".
class Passwords : public test::ExtractionTest {
  protected:
    // Answers the prompts in order, and remembers what was asked.
    ExtractionHooks hooksAnswering(std::vector<PasswordAnswer> answers) {
        // Replaces the script but leaves asked as it is, so a test that calls this more than once
        // must clear asked itself or the answers no longer line up.
        script = std::move(answers);
        ExtractionHooks hooks;
        hooks.passwords = &book;
        // Captures this, so the hooks must not be used after the fixture is gone.
        hooks.askPassword = [this](const PasswordRequest& request) {
            asked.push_back(request);
            // A prompt beyond the script gets Skip All rather than an index past the end of the
            // vector; the test then sees the extra prompt in asked.size().
            if (asked.size() > script.size())
                return PasswordAnswer{Choice::SkipAll, {}};
            // The request was pushed first, so the first prompt sees size 1 and takes answer 0.
            return script[asked.size() - 1];
        };
        return hooks;
    }
    // Writes two entries under one password and returns the archive's path. Only the first entry's
    // contents can be chosen; other.txt holds "other".
    std::string encrypted(const std::string& name, const char* method, const char* compression,
                          const std::string& password, const std::string& contents = "secret contents\n") {
        const std::string path = box.path("archives/" + name);
        test::writeLibarchiveZip(path, {{"inner/secret.txt", contents}, {"other.txt", "other"}}, compression,
                                 method, password.c_str());
        return path;
    }
    // GoogleTest builds a new fixture for each test, so the book starts empty there and is shared
    // only by the extractions within that test.
    PasswordBook book;
    std::vector<PasswordAnswer> script;
    std::vector<PasswordRequest> asked;
};

struct Cipher {
    const char* method;
    const char* compression;
};

TEST_F(Passwords, RightPasswordGivesTheExactBytesAWrongOneIsAskedAgainAndLeavesNothing) {
    const std::string big(300000, 'b');
    for (const Cipher& c :
         {Cipher{"zipcrypt", "store"}, Cipher{"zipcrypt", "deflate"}, Cipher{"aes128", "store"},
          Cipher{"aes128", "deflate"}, Cipher{"aes256", "store"}, Cipher{"aes256", "deflate"}}) {
        SCOPED_TRACE(std::string(c.method) + "/" + c.compression);
        test::TempTree dest;
        engine.setDestination(dest.path());
        // With one book for all rounds, the password typed in the first round would open the later
        // archives and their two prompts would not come.
        PasswordBook fresh;
        ExtractionHooks hooks = hooksAnswering({{Choice::Ok, "wrong"}, {Choice::Ok, "open sesame"}});
        // Must follow hooksAnswering, which points the hooks at the fixture's own book.
        hooks.passwords = &fresh;
        // Without this the second round's first prompt would be number 3, past the two scripted
        // answers, and get Skip All.
        asked.clear();
        engine.setRecreateFolders(true);
        engine.setRestoreTimes(true);
        engine.setArchivePath(encrypted(std::string(c.method) + c.compression + ".zip", c.method,
                                        c.compression, "open sesame", big));
        const ArchiveOutcome outcome = engine.extract(hooks);
        for (const EntryProblem& p : outcome.problems)
            ADD_FAILURE() << p.entry << ": " << p.reason;
        EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
        // Stops the test here on a wrong count, since the next lines index both requests.
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_FALSE(asked[0].wrongBefore);
        EXPECT_TRUE(asked[1].wrongBefore) << "the second prompt says the first password was wrong";
        EXPECT_EQ(asked[0].entry, "inner/secret.txt");
        EXPECT_EQ(test::snapshot(dest.path()),
                  (Tree{{"inner", "dir"}, {"inner/secret.txt", big}, {"other.txt", "other"}}))
            << "the second entry opens with the password of the first, unasked";
    }
}

TEST_F(Passwords, OnePasswordTypedOnceOpensTheLaterArchivesOfTheBatch) {
    const std::string first = encrypted("one.zip", "aes256", "deflate", "batch password", "one");
    const std::string second = encrypted("two.zip", "zipcrypt", "deflate", "batch password", "two");
    // One answer only: a second prompt would get Skip All, and both the later status and the
    // prompt count would show it.
    ExtractionHooks hooks = hooksAnswering({{Choice::Ok, "batch password"}});
    engine.setArchivePath(first);
    extract(first, hooks);
    box.make({"dest2/"});
    engine.setRecreateFolders(true);
    engine.setDestination(box.path("dest2"));
    engine.setArchivePath(second);
    const ArchiveOutcome later = engine.extract(hooks);
    EXPECT_EQ(later.status, ArchiveStatus::Ok);
    EXPECT_EQ(asked.size(), 1u) << "asked once for the whole batch";
    EXPECT_EQ(test::readFile(box.path("dest2/inner/secret.txt")), "two");
}

TEST_F(Passwords, SkipArchiveAndSkipAllReportPasswordNeededAndGoOn) {
    const std::string first = encrypted("one.zip", "zipcrypt", "store", "pw");
    const std::string second = encrypted("two.zip", "aes128", "store", "pw");
    const std::string third = encrypted("three.zip", "aes128", "store", "pw");
    ExtractionHooks hooks = hooksAnswering({{Choice::SkipArchive, {}}, {Choice::SkipAll, {}}});
    const ArchiveOutcome one = extract(first, hooks);
    // Two problems from one prompt: the entry asked about and other.txt, which is skipped with it.
    ASSERT_EQ(one.problems.size(), 2u);
    EXPECT_EQ(one.problems[0].reason, "password needed");
    EXPECT_EQ(one.problems[1].reason, "password needed");
    EXPECT_EQ(asked.size(), 1u) << "after Skip Archive, not asked again for the same archive";
    // Skip Archive ended with the first archive, so this one prompts again and takes the second
    // answer, Skip All.
    const ArchiveOutcome two = extract(second, hooks);
    ASSERT_EQ(two.problems.size(), 2u);
    EXPECT_EQ(two.problems[0].reason, "password needed");
    const ArchiveOutcome three = extract(third, hooks);
    ASSERT_EQ(three.problems.size(), 2u);
    EXPECT_EQ(asked.size(), 2u) << "after Skip All Encrypted nobody is asked";
    // An empty tree also means that no "inner" folder was made for the skipped entries.
    EXPECT_EQ(destTree(), Tree{});
}

TEST_F(Passwords, WrongPasswordThenSkipIsReportedAsWrongAndLeavesNothing) {
    const ArchiveOutcome outcome =
        extract(encrypted("one.zip", "aes256", "deflate", "right"),
                hooksAnswering({{Choice::Ok, "wrong"}, {Choice::SkipArchive, {}}}));
    ASSERT_EQ(outcome.problems.size(), 2u);
    EXPECT_EQ(outcome.problems[0].reason, "wrong password");
    EXPECT_EQ(outcome.problems[1].reason, "password needed") << "skipped without a try";
    EXPECT_EQ(destTree(), Tree{}) << "no folder or file of the encrypted entries";
    expectConfined();
}

// An entry that none of the passwords given opens is "wrong password" whether the passwords came before
// the run (a password file) or were typed for earlier entries, and whether or not anyone is asked after
// them; "password needed" is for an entry skipped with no password tried.
struct UnopenedCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> known; // in the book before the entry
    bool asking;                    // someone to ask (who skips the archive)
    const char* reason;
    const char* laterReason; // the archive's other encrypted entry (after Skip Archive: none tried)
    // Prompts expected for the whole archive: 0 with nobody to ask, else 1, because Skip Archive
    // covers the second entry too.
    std::size_t asked;
};

// Passwords already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class UnopenedEntry : public Passwords, public ::testing::WithParamInterface<UnopenedCase> {};

TEST_P(UnopenedEntry, IsWrongPasswordWhenAnyWasTriedElsePasswordNeeded) {
    const UnopenedCase& c = GetParam();
    for (const std::string& password : c.known)
        book.add(password);
    ExtractionHooks hooks = hooksAnswering({{Choice::SkipArchive, {}}});
    if (!c.asking)
        hooks.askPassword = nullptr;
    // A fixed encryption header, so that the wrong passwords fail its check byte every time (a random one
    // lets one wrong password in 256 pass it, and the data fail after).
    constexpr auto kZipCrypto = test::ZipBuilder::Cipher::ZipCrypto;
    const std::string archive = box.path("archives/one.zip");
    test::ZipBuilder()
        .add({.name = "inner/secret.txt",
              .data = "secret contents\n",
              .deflate = true,
              .cipher = kZipCrypto,
              .password = "right"})
        .add({.name = "other.txt",
              .data = "other",
              .deflate = true,
              .cipher = kZipCrypto,
              .password = "right"})
        .writeTo(archive);
    const ArchiveOutcome outcome = extract(archive, hooks);
    ASSERT_EQ(outcome.problems.size(), 2u);
    EXPECT_EQ(outcome.problems[0].reason, c.reason);
    EXPECT_EQ(outcome.problems[1].reason, c.laterReason);
    EXPECT_EQ(asked.size(), c.asked);
    // Rows with nobody to ask leave asked empty. For EarlierOnesThenSkipped the book's "for
    // another" has already failed on the entry, yet wrongBefore stays false because it speaks of
    // typed passwords only.
    if (!asked.empty()) {
        EXPECT_FALSE(asked[0].wrongBefore) << "nothing was typed for this entry yet";
    }
    EXPECT_EQ(destTree(), Tree{});
}

// The two rows with wrong passwords differ in laterReason: with nobody to ask, the known passwords
// are tried on other.txt as well, while Skip Archive passes over it before any is tried.
INSTANTIATE_TEST_SUITE_P(
    Passwords, UnopenedEntry,
    ::testing::Values(
        UnopenedCase{"FileOfWrongOnes", {"not it", "nor this"}, false, "wrong password", "wrong password", 0},
        UnopenedCase{"EmptyFile", {}, false, "password needed", "password needed", 0},
        UnopenedCase{"EarlierOnesThenSkipped", {"for another"}, true, "wrong password", "password needed", 1},
        UnopenedCase{"NoneThenSkipped", {}, true, "password needed", "password needed", 1}),
    [](const ::testing::TestParamInfo<UnopenedCase>& row) { return std::string(row.param.name); });

TEST(PasswordBookTest, KeepsEachPasswordOnceInTheOrderEntered) {
    PasswordBook book;
    book.add("b");
    book.add("a");
    book.add("b");
    std::vector<std::string_view> known;
    for (const SecretString& password : book.known())
        known.push_back(password.view());
    // The second "b" is neither appended nor moved to the end: adding b, a, b gives b, a.
    EXPECT_EQ(known, (std::vector<std::string_view>{"b", "a"}));
    EXPECT_FALSE(book.skippingAll());
}

} // namespace
} // namespace quillmere
