// Checks that no password is left in memory given back to the allocator: free and realloc are replaced so
// that every block is searched for the password (as UTF-8 and as UTF-16) before it goes. It runs the
// run's password book, a password file read line by line, the password dialog typed into key by key, its
// UTF-16 to UTF-8 conversion, and the extraction of encrypted archives (ZipCrypto and AES, the password
// known before the run and typed on asking) through the engine. Exit 1 names what held the password; exit
// 0 when nothing did.
#include "extract/commit/extraction_job.h"
#include "extract/commit/zip_component.h"
#include "extract/decode/password_book.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"
#include "window/dialogs/password_dialog.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" {
void __libc_free(void* block);
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

// Distinctive enough that no other data holds it by chance; a literal, so never on the heap itself.
constexpr char kPassword[] = "Qm-wipe-check-5f1c2e9a";
constexpr char16_t kPasswordUtf16[] = u"Qm-wipe-check-5f1c2e9a";
constexpr std::size_t kPasswordSize = sizeof kPassword - 1;

std::atomic<bool> armed{false};
std::atomic<unsigned> found{0};

void inspect(void* block) {
    if (!block || !armed.load(std::memory_order_relaxed))
        return;
    const std::size_t size = malloc_usable_size(block);
    // As UTF-8 (our strings) and as UTF-16 (the toolkit's).
    if (memmem(block, size, kPassword, kPasswordSize) ||
        memmem(block, size, kPasswordUtf16, kPasswordSize * sizeof(char16_t))) {
        found.fetch_add(1);
        // No allocation here: a plain write, and a backtrace is left to a debugger.
        static constexpr char kSay[] = "freed-secrets-check: a freed block holds the password\n";
        [[maybe_unused]] const auto n = write(2, kSay, sizeof kSay - 1);
    }
}

} // namespace

extern "C" void free(void* block) {
    inspect(block);
    __libc_free(block);
}

// Every growth moves, so that the block left behind is inspected like any other.
extern "C" void* realloc(void* block, std::size_t size) {
    if (!block)
        return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void* grown = __libc_malloc(size);
    if (!grown)
        return nullptr;
    std::memcpy(grown, block, std::min(size, malloc_usable_size(block)));
    free(block);
    return grown;
}

namespace {

using namespace quillmere;

unsigned check(const char* what, void (*step)()) {
    const unsigned before = found.load();
    armed = true;
    step();
    armed = false;
    const unsigned held = found.load() - before;
    std::printf("%s: %s\n", what, held == 0 ? "nothing left" : "PASSWORD LEFT IN FREED MEMORY");
    return held;
}

std::string* folder = nullptr;

void extractWith(const char* archive, bool known) {
    test::TempTree dest;
    ZipComponent engine;
    PasswordBook book;
    if (known)
        book.add(kPassword);
    ExtractionJobInput input;
    input.archives = {*folder + "/" + archive};
    input.destination = dest.path();
    input.passwords = &book;
    ExtractionJobCallbacks callbacks;
    int asked = 0;
    callbacks.askPassword = [&](const PasswordRequest&) {
        // A wrong one first, then the right one typed.
        return ++asked == 1 ? PasswordAnswer{PasswordAnswer::Choice::Ok, "not the password"}
                            : PasswordAnswer{PasswordAnswer::Choice::Ok, kPassword};
    };
    const ExtractionJobResult result = runExtractionJob(engine, input, callbacks);
    if (!result.report.nothingToReport()) {
        std::printf("  %s was not extracted: %s\n", archive, result.report.text().c_str());
        found.fetch_add(1);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    test::TempTree box;
    std::string root = box.path();
    folder = &root;
    // Made before the check is armed: the writer's own copies are the test's, not the program's.
    test::writeLibarchiveZip(box.path("zipcrypto.zip"), {{"a.txt", std::string(100000, 'a')}}, "deflate",
                             "zipcrypt", kPassword);
    test::writeLibarchiveZip(box.path("aes.zip"), {{"b.txt", "bbb"}, {"c.txt", "ccc"}}, "store", "aes256",
                             kPassword);

    // Longer than one read of the file, the password in the middle, with Windows line ends.
    std::string passwords;
    for (int i = 0; i < 400; ++i)
        passwords += "filler password " + std::to_string(i) + "\r\n";
    passwords += std::string(kPassword) + "\r\n" + passwords;
    box.write("passwords.txt", passwords);
    static std::string passwordFile;
    passwordFile = box.path("passwords.txt");

    unsigned held = 0;
    held += check("password book", [] {
        PasswordBook book;
        for (int i = 0; i < 100; ++i) // growth of the book's storage
            book.add("filler-" + std::to_string(i));
        book.add(kPassword);
        for (int i = 0; i < 1000; ++i)
            book.add("more-" + std::to_string(i));
    });
    held += check("secret string", [] {
        SecretString secret;
        for (char c : std::string_view(kPassword, kPasswordSize)) // grows byte by byte
            secret.push_back(c);
        SecretString copy = secret;
        SecretString moved = std::move(copy);
        copy = moved;
        secret.clear();
    });
    held += check("UTF-16 to UTF-8", [] {
        SecretString secret = utf8Secret(kPasswordUtf16, kPasswordSize);
        if (secret.view() != kPassword)
            found.fetch_add(1);
    });
    held += check("password dialog, typed", [] {
        PasswordDialog dialog({"Unzipper", "/a.zip", "a.txt", false});
        // Typed key by key; the keys' text is no copy of ours (raw data, not on the heap).
        QTest::keyClicks(dialog.field(), QString::fromRawData(reinterpret_cast<const QChar*>(kPasswordUtf16),
                                                              static_cast<qsizetype>(kPasswordSize)));
        for (QPushButton* button : dialog.findChildren<QPushButton*>())
            if (button->text() == "OK")
                button->click();
        if (dialog.reply().password.view() != kPassword)
            found.fetch_add(1);
    });
    held += check("password file", [] {
        PasswordBook book;
        if (!readPasswordFile(passwordFile, book).empty() || book.known().size() != 401 ||
            book.known()[400].view() != kPassword)
            found.fetch_add(1);
    });
    held += check("ZipCrypto, password known before the run", [] { extractWith("zipcrypto.zip", true); });
    held += check("ZipCrypto, password typed", [] { extractWith("zipcrypto.zip", false); });
    held += check("AES, password known before the run", [] { extractWith("aes.zip", true); });
    held += check("AES, password typed", [] { extractWith("aes.zip", false); });
    return held == 0 ? 0 : 1;
}
