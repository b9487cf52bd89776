#pragma once

#include <string>
#include <vector>

namespace quillmere {

// The passwords of one run, in the order they were entered: each is tried on every later encrypted entry
// of the batch before anyone is asked again. They live in memory only and are wiped when the book goes.
class PasswordBook {
  public:
    PasswordBook() = default;
    ~PasswordBook();
    PasswordBook(const PasswordBook&) = delete;
    PasswordBook& operator=(const PasswordBook&) = delete;

    const std::vector<std::string>& known() const { return passwords_; }
    void add(const std::string& password); // once each
    // "Skip All Encrypted": nobody is asked again in this run.
    void skipAll() { skipAll_ = true; }
    bool skippingAll() const { return skipAll_; }

  private:
    std::vector<std::string> passwords_;
    bool skipAll_ = false;
};

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string& secret);

} // namespace quillmere
