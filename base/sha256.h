// SHA-256 digests through OpenSSL's libcrypto.
//
//   base::sha256_hex("")  // "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
#pragma once

#include <string>
#include <string_view>

namespace base {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
// Throws RuntimeError when libcrypto reports a failure.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace base
