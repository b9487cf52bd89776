#include "password_book.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string.h>
#include <unistd.h>
#include <utility>

namespace quillmere {

void wipeBytes(void* bytes, std::size_t size) {
    // explicit_bzero: the stores are not dropped as dead although the memory is freed right after.
    if (bytes && size > 0)
        explicit_bzero(bytes, size);
}

void wipe(std::string& secret) {
    // The whole capacity: a shorter string may have held longer contents before.
    wipeBytes(secret.data(), secret.capacity());
    secret.clear();
}

SecretString::SecretString(std::string_view bytes) {
    append(bytes);
}

SecretString::SecretString(const SecretString& other) {
    append(other.view());
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        SecretString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretString::~SecretString() {
    clear();
}

void SecretString::clear() {
    if (data_) {
        wipeBytes(data_, capacity_ + 1);
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void SecretString::reserve(std::size_t n) {
    if (data_ && n <= capacity_)
        return;
    if (n >= static_cast<std::size_t>(-1) / 2)
        throw std::bad_alloc();
    auto* grown = static_cast<char*>(std::malloc(n + 1));
    if (!grown)
        throw std::bad_alloc();
    if (size_ > 0)
        std::memcpy(grown, data_, size_);
    grown[size_] = '\0';
    const std::size_t size = size_;
    clear(); // the old buffer is wiped before it goes
    data_ = grown;
    size_ = size;
    capacity_ = n;
}

void SecretString::append(std::string_view bytes) {
    if (bytes.empty() && data_)
        return;
    if (bytes.size() > static_cast<std::size_t>(-1) / 4 - size_)
        throw std::bad_alloc();
    if (!data_ || size_ + bytes.size() > capacity_)
        reserve(std::max(size_ + bytes.size(), capacity_ * 2));
    if (!bytes.empty())
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    data_[size_] = '\0';
}

SecretString utf8Secret(const char16_t* text, std::size_t length) {
    SecretString out;
    if (length > static_cast<std::size_t>(-1) / 8)
        throw std::bad_alloc();
    out.reserve(length * 3); // the most UTF-8 that UTF-16 can need: no growth, so no copy
    char bytes[4];
    for (std::size_t i = 0; i < length; ++i) {
        char32_t code = text[i];
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < length && text[i + 1] >= 0xdc00 &&
            text[i + 1] < 0xe000) {
            code = 0x10000 + ((code - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        } else if (code >= 0xd800 && code < 0xe000) {
            code = 0xfffd;
        }
        std::size_t n;
        if (code < 0x80) {
            bytes[0] = static_cast<char>(code);
            n = 1;
        } else if (code < 0x800) {
            bytes[0] = static_cast<char>(0xc0 | (code >> 6));
            bytes[1] = static_cast<char>(0x80 | (code & 0x3f));
            n = 2;
        } else if (code < 0x10000) {
            bytes[0] = static_cast<char>(0xe0 | (code >> 12));
            bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            bytes[2] = static_cast<char>(0x80 | (code & 0x3f));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xf0 | (code >> 18));
            bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            bytes[3] = static_cast<char>(0x80 | (code & 0x3f));
            n = 4;
        }
        out.append(std::string_view(bytes, n));
    }
    wipeBytes(bytes, sizeof bytes);
    return out;
}

void PasswordBook::add(std::string_view password) {
    if (std::none_of(passwords_.begin(), passwords_.end(),
                     [&](const SecretString& known) { return known.view() == password; }))
        passwords_.emplace_back(password);
}

std::string readPasswordFile(const std::string& path, PasswordBook& book) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "Cannot read \"" + path + "\": " + std::strerror(errno);
    char buffer[4096];
    SecretString line;
    const auto take = [&] {
        if (!line.empty() && line.view().back() == '\r') {
            SecretString shorter(line.view().substr(0, line.size() - 1));
            line = std::move(shorter);
        }
        if (!line.empty())
            book.add(line.view());
        line.clear();
    };
    int error = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        std::string_view rest(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;
             rest.remove_prefix(end + 1)) {
            line.append(rest.substr(0, end));
            take();
        }
        line.append(rest);
    }
    take();
    wipeBytes(buffer, sizeof buffer);
    close(fd);
    return error == 0 ? std::string() : "Cannot read \"" + path + "\": " + std::strerror(error);
}

} // namespace quillmere
