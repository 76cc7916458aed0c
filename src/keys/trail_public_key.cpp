#include "base/hex.hpp"
#include "keys/trail_public_key.hpp"

#include <sodium.h>

#include <algorithm>

#include "keys/key_file.hpp"
#include "note/note_key.hpp"
#include "keys/pem.hpp"

namespace corvel {

namespace {

constexpr std::string_view kPublicLabel = "PUBLIC KEY";
constexpr std::string_view kWhitespace = " \t\r\n";

TrailKeyError malformed(std::string detail) {
    return TrailKeyError(TrailKeyError::Kind::Malformed, {}, std::move(detail));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// A key text that came from a file: its errors name the file.
TrailKeyError in_file(const TrailKeyError& error, const std::string& path) {
    const bool about_content =
        error.kind() == TrailKeyError::Kind::Malformed || error.kind() == TrailKeyError::Kind::BadKeyName;
    return about_content ? error.with_path(path) : error;
}

}  // namespace

std::expected<TrailPublicKey, TrailKeyError> TrailPublicKey::from_hex(std::string_view text) {
    if (text.size() != 64 || !all_hex(text)) {
        return std::unexpected(malformed("a public key in hex is exactly 64 hex digits"));
    }
    PublicKey bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
    }
    return TrailPublicKey(bytes);
}

std::expected<TrailPublicKey, TrailKeyError> TrailPublicKey::from_pem(std::string_view text) {
    auto der = pem_decode(text, kPublicLabel);
    if (!der) {
        if (text.starts_with("-----BEGIN PRIVATE KEY-----")) {
            return std::unexpected(malformed("this is a private key; give the public key instead"));
        }
        return std::unexpected(der.error());
    }
    const ByteView content = der->view();
    if (content.size() < kSpkiPrefix.size() || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), content.begin())) {
        return std::unexpected(malformed("the DER is not an Ed25519 SubjectPublicKeyInfo (its prefix differs)"));
    }
    const std::size_t expected = kSpkiPrefix.size() + 32;
    if (content.size() != expected) {
        return std::unexpected(malformed("the DER is " + std::to_string(content.size()) + " bytes, expected " +
                                         std::to_string(expected)));
    }
    PublicKey bytes;
    std::copy(content.begin() + kSpkiPrefix.size(), content.end(), bytes.begin());
    return TrailPublicKey(bytes);
}

std::string TrailPublicKey::hex() const { return to_hex(bytes_); }

std::string TrailPublicKey::pem() const {
    Bytes der(kSpkiPrefix.begin(), kSpkiPrefix.end());
    der.insert(der.end(), bytes_.begin(), bytes_.end());
    return std::string(pem_encode(kPublicLabel, der).text());
}

bool TrailPublicKey::verify(ByteView message, ByteView signature) const {
    return signature.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

std::expected<TrailPublicKey, TrailKeyError> parse_public_key(std::string_view text) {
    const std::string_view line = trimmed(text);
    // Stray whitespace around a PEM text is refused by the strict reader with a clear message.
    if (line.starts_with("-----BEGIN ")) return TrailPublicKey::from_pem(text);
    if (line.size() == 64 && all_hex(line)) return TrailPublicKey::from_hex(line);
    if (line.find('+') != std::string_view::npos) {
        auto verifier = VerifierKey::parse(line);
        if (!verifier) return std::unexpected(malformed(verifier.error().message()));
        return TrailPublicKey(verifier->public_key);
    }
    return std::unexpected(malformed(
        "not a public key: expected a \"-----BEGIN PUBLIC KEY-----\" PEM text, 64 hex digits or a "
        "verifier key (name+keyid+key)"));
}

std::expected<VerifierKey, NoteError> parse_verifier_key(std::string_view text) {
    return VerifierKey::parse(trimmed(text));
}

std::expected<TrailPublicKey, TrailKeyError> load_public_key(const std::string& path) {
    auto content = read_key_file(path, KeyFileAccess::Any);
    if (!content) return std::unexpected(content.error());
    if (content->size() == 0) return std::unexpected(TrailKeyError(TrailKeyError::Kind::Malformed, path, "the file is empty"));
    auto key = parse_public_key(content->text());
    if (!key) return std::unexpected(in_file(key.error(), path));
    return key;
}

}  // namespace corvel
