#include "password_book.h"

#include <algorithm>

namespace quillmere {

void wipe(std::string& secret) {
    // Through a volatile pointer, so that the stores are not dropped as dead.
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        bytes[i] = 0;
    secret.clear();
}

PasswordBook::~PasswordBook() {
    for (std::string& password : passwords_)
        wipe(password);
}

void PasswordBook::add(const std::string& password) {
    if (std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end())
        passwords_.push_back(password);
}

} // namespace quillmere
