#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace quillmere {

// Bytes of a secret (a password) that are overwritten before their memory is given back: on destruction,
// on clear and on growth. A move hands the buffer over, so no copy is left behind; a copy is a second
// secret that wipes itself too. Always NUL-terminated for C interfaces.
class SecretString {
  public:
    SecretString() = default;
    SecretString(std::string_view bytes); // NOLINT: implicit, a wiping copy of plain bytes
    SecretString(const char* text) : SecretString(std::string_view(text)) {} // NOLINT: as above
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    const char* data() const { return data_ ? data_ : ""; }
    const char* c_str() const { return data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data(), size_}; }

    // Room for n bytes without a further allocation.
    void reserve(std::size_t n);
    void append(std::string_view bytes);
    void push_back(char byte) { append(std::string_view(&byte, 1)); }
    // Wipes and gives the memory back.
    void clear();

    friend bool operator==(const SecretString& a, const SecretString& b) { return a.view() == b.view(); }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0; // without the terminating NUL
};

// UTF-16 text (as a toolkit's strings hold it) as UTF-8, written straight into a secret; a lone surrogate
// becomes U+FFFD.
SecretString utf8Secret(const char16_t* text, std::size_t length);

// The passwords of one run, in the order they were entered: each is tried on every later encrypted entry
// of the batch before anyone is asked again. They live in memory only and are wiped when the book goes.
class PasswordBook {
  public:
    PasswordBook() = default;
    PasswordBook(const PasswordBook&) = delete;
    PasswordBook& operator=(const PasswordBook&) = delete;

    // Each a SecretString (data()/size()), in the order entered.
    const std::deque<SecretString>& known() const { return passwords_; }
    void add(std::string_view password); // once each
    // "Skip All Encrypted": nobody is asked again in this run.
    void skipAll() { skipAll_ = true; }
    bool skippingAll() const { return skipAll_; }

  private:
    std::deque<SecretString> passwords_; // elements never move as it grows
    bool skipAll_ = false;
};

// Adds the passwords of a file to book, one a line, in order (a line's final "\r" is dropped, an empty line
// skipped). The file is read through buffers that are wiped, so no copy of a password is left behind.
// Returns an empty string, or "Cannot read "PATH": REASON".
std::string readPasswordFile(const std::string& path, PasswordBook& book);

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string& secret);
void wipeBytes(void* bytes, std::size_t size);

} // namespace quillmere
