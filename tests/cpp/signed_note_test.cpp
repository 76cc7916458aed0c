// Signed notes and their keys: the public example key and note, signing and opening, which
// signatures count, and every malformed note, name and verifier key refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "note/base64.hpp"
#include "note/signed_note.hpp"
#include "crypto/key_store.hpp"
#include "support/test_util.hpp"

namespace corvel {
namespace {

// The example of the signed-note format: a verifier key and the note it verifies.
constexpr std::string_view kExampleKey = "example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k";
constexpr std::string_view kExampleNote =
    "This is an example message.\n"
    "\n"
    "\xE2\x80\x94 example.com/foo "
    "Uw2QOkn8srV1yJGh2VYRlL1Tnagv1YEq6TfXppzi2ONncAlTgK7Ztg1ERYNZXsYjOBH3mFXmRKuwHjG1Yu72IneyaQM=\n";
constexpr std::string_view kDash = "\xE2\x80\x94 ";

Seed seed_of(std::uint8_t fill) {
    Seed seed;
    seed.fill(fill);
    return seed;
}

SeedNoteSigner signer(const std::string& name, std::uint8_t fill) {
    return SeedNoteSigner::create(name, seed_of(fill)).value();
}

// The signature lines of a signed note (everything after the empty line).
std::string signature_lines(const std::string& note) {
    return note.substr(note.rfind("\n\n") + 2);
}

// ---- The public example ----------------------------------------------------------------------

TEST(NoteExample, TheExampleKeyParsesFormatsBackAndVerifiesTheExampleNote) {
    const VerifierKey key = VerifierKey::parse(kExampleKey).value();
    EXPECT_EQ(key.name, "example.com/foo");
    EXPECT_EQ(key.key_id, 0x530d903au);
    EXPECT_EQ(key.text(), kExampleKey);
    EXPECT_EQ(note_key_id(key.name, key.public_key), key.key_id);

    const OpenedNote opened = open_note(kExampleNote, std::span(&key, 1)).value();
    EXPECT_EQ(opened.text, "This is an example message.\n");
    ASSERT_EQ(opened.verified_by.size(), 1u);
    EXPECT_EQ(opened.verified_by[0], key);
}

TEST(NoteExample, UnknownSignaturesAroundTheKnownOneAreSkipped) {
    const VerifierKey key = VerifierKey::parse(kExampleKey).value();
    const std::string text = "This is an example message.\n";
    // Another key, the known name under a wrong key ID, and a short signature of an unknown key.
    const std::string other = signature_lines(sign_note(text, signer("other.example/bar", 1)).value());
    const std::string wrong_id = format_signature_line("example.com/foo", 0x530d903b, Bytes(64, 7));
    const std::string odd = format_signature_line("third", 1, Bytes(3, 9));
    const std::string note = text + "\n" + other + wrong_id + signature_lines(std::string(kExampleNote)) + odd;
    const OpenedNote opened = open_note(note, std::span(&key, 1)).value();
    EXPECT_EQ(opened.text, text);
    EXPECT_EQ(opened.verified_by.size(), 1u);
}

TEST(NoteExample, TheExampleNoteFailsUnderAnyChange) {
    const VerifierKey key = VerifierKey::parse(kExampleKey).value();
    std::string changed_text(kExampleNote);
    changed_text[0] = 't';
    EXPECT_EQ(open_note(changed_text, std::span(&key, 1)).error().kind(), NoteError::Kind::BadSignature);
    // A known name and ID with another public key: the signature is checked and fails.
    VerifierKey impostor = key;
    impostor.public_key[5] ^= 1;
    EXPECT_EQ(open_note(kExampleNote, std::span(&impostor, 1)).error().message(),
              "Signed note: the signature by known key example.com/foo does not verify");
}

// ---- Signing and opening ---------------------------------------------------------------------

TEST(NoteSigning, SeedSignerIsPlainEd25519) {
    // RFC 8032 section 7.1, test 1: the signer's key and its signature of the empty message.
    const Bytes seed = test::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    Seed raw;
    std::copy(seed.begin(), seed.end(), raw.begin());
    const SeedNoteSigner rfc = SeedNoteSigner::create("rfc8032", raw).value();
    EXPECT_EQ(to_hex(rfc.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(to_hex(rfc.sign({}).value()),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(NoteSigning, NotesSignedBySeedOrKeyStoreOpenUnderTheirVerifierKey) {
    const SeedNoteSigner seed_signer = signer("log.example/a", 3);
    const SoftwareKeyStore store = SoftwareKeyStore::from_seed(seed_of(3));
    const KeyStoreNoteSigner store_signer = KeyStoreNoteSigner::create("log.example/a", store).value();
    EXPECT_EQ(store_signer.verifier_key(), seed_signer.verifier_key());
    const VerifierKey key = VerifierKey::parse(seed_signer.verifier_key().text()).value();

    for (const NoteSigner* one : {static_cast<const NoteSigner*>(&seed_signer), static_cast<const NoteSigner*>(&store_signer)}) {
        const std::string note = sign_note("line one\n\nline three, after an empty one: é ✓\n", *one).value();
        const OpenedNote opened = open_note(note, std::span(&key, 1)).value();
        EXPECT_EQ(opened.text, "line one\n\nline three, after an empty one: é ✓\n");
    }
}

TEST(NoteSigning, TextsThatCannotBeANoteAreRefused) {
    const SeedNoteSigner one = signer("log.example/a", 3);
    for (std::string_view text : {"", "no newline", "tab\there\n", "cr\r\n", "del\x7f\n", "c1 \xC2\x85\n",
                                  "bad utf-8 \xC3\n", "overlong \xC0\xAF\n", "surrogate \xED\xA0\x80\n"}) {
        EXPECT_EQ(sign_note(text, one).error().kind(), NoteError::Kind::BadText) << text;
    }
    for (std::string name : {"", "with space", "with+plus", "tab\tname"}) {
        EXPECT_EQ(SeedNoteSigner::create(name, seed_of(1)).error().kind(), NoteError::Kind::BadKeyName) << name;
        EXPECT_EQ(VerifierKey::make(name, PublicKey{}).error().kind(), NoteError::Kind::BadKeyName) << name;
    }
}

// Unicode's White_Space characters as UTF-8: each is refused in a name, whether it is written
// (signer, verifier key), read from a verifier key text or from a note's signature line.
const std::vector<std::string> kUnicodeSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

TEST(NoteKeyNames, EveryUnicodeSpaceIsRefusedWhereverANameIsWrittenOrRead) {
    const SeedNoteSigner good = signer("log.example/a", 3);
    const std::string note = sign_note("text\n", good).value();
    for (const std::string& space : kUnicodeSpaces) {
        const std::string name = "log.example" + space + "a";
        EXPECT_FALSE(valid_note_key_name(name)) << name;
        EXPECT_EQ(SeedNoteSigner::create(name, seed_of(3)).error().kind(), NoteError::Kind::BadKeyName) << name;
        EXPECT_EQ(VerifierKey::make(name, good.public_key()).error().kind(), NoteError::Kind::BadKeyName) << name;
        // The key text built by hand, with the right key ID for the name.
        const std::string text = VerifierKey{name, note_key_id(name, good.public_key()), good.public_key()}.text();
        EXPECT_FALSE(VerifierKey::parse(text)) << name;
        // A signature line under the name: the note is malformed, not merely unknown.
        std::string renamed = note;
        renamed.replace(renamed.find("log.example/a"), 13, name);
        const auto opened = open_note(renamed, std::span<const VerifierKey>());
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().kind(), NoteError::Kind::Malformed) << name;
    }
    // Neither spaces nor controls: other letters, and U+200B and U+180E, which Unicode does not
    // count as White_Space.
    for (std::string name : {"\xC3\xA9xample.com/a", "a\xE2\x80\x8B" "b", "a\xE1\xA0\x8E" "b"}) {
        EXPECT_TRUE(valid_note_key_name(name)) << name;
        EXPECT_EQ(VerifierKey::parse(VerifierKey::make(name, good.public_key()).value().text()).value().name, name);
    }
}

TEST(NoteKeyNames, TheRefusalSaysWhatIsWrongAndEchoesOnlyShortPrintableNames) {
    EXPECT_EQ(VerifierKey::make("a\xC2\xA0" "b", PublicKey{}).error().message(),
              "Invalid note key name \"a\xC2\xA0" "b\": it holds a space (U+00A0); a name is non-empty UTF-8 "
              "without spaces, plus signs or control characters");
    EXPECT_EQ(VerifierKey::make("a+b", PublicKey{}).error().message().substr(0, 44),
              "Invalid note key name \"a+b\": it holds a plus");
    const std::string pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA";
    const std::string said = VerifierKey::make(pem, PublicKey{}).error().message();
    EXPECT_EQ(said.find("MCow"), std::string::npos) << said;
    EXPECT_NE(said.find("of " + std::to_string(pem.size()) + " bytes"), std::string::npos) << said;
    // A key file's text given where a verifier key belongs: named as such, never repeated.
    for (std::string text : {pem + "+x+y", std::string("-----BEGIN PRIVATE KEY-----\nMC4CAQAw+x")}) {
        const std::string message = VerifierKey::parse(text).error().message();
        EXPECT_EQ(message.find("MC"), std::string::npos) << message;
        EXPECT_EQ(message.rfind("Invalid verifier key: this is a ", 0), 0u) << message;
    }
}

// ---- Which signatures count ------------------------------------------------------------------

TEST(NoteOpening, ANoteSignedOnlyByAnotherKeyIsRefused) {
    const VerifierKey known = signer("log.example/a", 3).verifier_key();
    const std::string by_other = sign_note("hello\n", signer("log.example/a", 4)).value();  // same name, other key
    EXPECT_EQ(open_note(by_other, std::span(&known, 1)).error().message(), "Signed note: no signature by a known key");
    const std::string by_stranger = sign_note("hello\n", signer("log.example/b", 3)).value();
    EXPECT_EQ(open_note(by_stranger, std::span(&known, 1)).error().kind(), NoteError::Kind::NoKnownSignature);
    EXPECT_EQ(open_note(by_other, {}).error().kind(), NoteError::Kind::NoKnownSignature);
}

TEST(NoteOpening, SixteenAndUpToTheCapOfSignaturesAreAcceptedOneMoreIsNot) {
    const std::string text = "cosigned\n";
    std::vector<VerifierKey> keys;
    std::string lines;
    for (std::uint8_t i = 0; i < kMaxSignatureLines; ++i) {
        const SeedNoteSigner one = signer("witness-" + std::to_string(i), i);
        if (i % 5 == 0) keys.push_back(one.verifier_key());
        lines += signature_lines(sign_note(text, one).value());
        if (i + 1 == 16 || i + 1 == kMaxSignatureLines) {
            const OpenedNote opened = open_note(text + "\n" + lines, keys).value();
            EXPECT_EQ(opened.verified_by.size(), keys.size()) << i + 1 << " signatures";
        }
    }
    const std::string one_more = lines + signature_lines(sign_note(text, signer("late", 200)).value());
    EXPECT_EQ(open_note(text + "\n" + one_more, keys).error().kind(), NoteError::Kind::TooManySignatures);
}

TEST(NoteOpening, MalformedNotesAreRefusedBeforeAnySignatureIsChecked) {
    const VerifierKey key = VerifierKey::parse(kExampleKey).value();
    const std::string good(kExampleNote);
    const std::string sig = "Uw2QOkn8srV1yJGh2VYRlL1Tnagv1YEq6TfXppzi2ONncAlTgK7Ztg1ERYNZXsYjOBH3mFXmRKuwHjG1Yu72IneyaQM=";
    const std::string text = "This is an example message.\n";
    const std::vector<std::string> malformed = {
        good.substr(0, good.size() - 1),                         // last line without newline
        text + std::string(kDash) + "example.com/foo " + sig + "\n",  // no empty line
        text + "\n",                                             // no signature lines
        good + "\n",                                             // an empty line after them
        text + "\n- example.com/foo " + sig + "\n",              // a hyphen, not an em dash
        text + "\n" + std::string(kDash) + "example.com/foo  " + sig + "\n",  // two spaces
        text + "\n" + std::string(kDash) + "example.com/foo" + sig + "\n",    // no space
        text + "\n" + std::string(kDash) + "example.com+foo " + sig + "\n",   // a plus in the name
        text + "\n" + std::string(kDash) + " " + sig + "\n",                  // no name
        text + "\n" + std::string(kDash) + "example.com/foo " + sig.substr(1) + "\n",  // bad base64
        text + "\n" + std::string(kDash) + "example.com/foo " + base64_encode(Bytes(4)) + "\n",  // key ID only
        "tab\there\n\n" + signature_lines(good),                 // a control character in the text
        text + "\n" + std::string(kDash) + "example.com/foo " + sig + "\r\n",  // a carriage return
    };
    for (const std::string& note : malformed) {
        auto opened = open_note(note, std::span(&key, 1));
        ASSERT_FALSE(opened) << note;
        EXPECT_EQ(opened.error().kind(), NoteError::Kind::Malformed) << note << opened.error().message();
    }
    EXPECT_TRUE(open_note(good, std::span(&key, 1)));
}

// ---- Verifier keys ---------------------------------------------------------------------------

TEST(VerifierKeyText, BadKeyTextsAreRefused) {
    const std::string key_b64 = "AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k";
    Bytes wrong_type = *base64_decode(key_b64);
    wrong_type[0] = 0x02;
    const std::vector<std::pair<std::string, NoteError::Kind>> cases = {
        {"+530d903a+" + key_b64, NoteError::Kind::BadKeyName},
        {"example.com/foo bar+530d903a+" + key_b64, NoteError::Kind::BadKeyName},
        {"example.com/foo", NoteError::Kind::BadVerifierKey},
        {"example.com/foo+530D903A+" + key_b64, NoteError::Kind::BadVerifierKey},   // upper-case hex
        {"example.com/foo+530d903+" + key_b64, NoteError::Kind::BadVerifierKey},    // 7 digits
        {"example.com/foo+530d903ax+" + key_b64, NoteError::Kind::BadVerifierKey},  // 9 digits
        {"example.com/foo+530d903g+" + key_b64, NoteError::Kind::BadVerifierKey},
        {"example.com/foo+530d903b+" + key_b64, NoteError::Kind::BadVerifierKey},   // not this key's ID
        {"example.com/bar+530d903a+" + key_b64, NoteError::Kind::BadVerifierKey},   // nor this name's
        {"example.com/foo+530d903a+" + key_b64.substr(0, 40), NoteError::Kind::BadVerifierKey},
        {"example.com/foo+530d903a+" + base64_encode(Bytes(32, 1)), NoteError::Kind::BadVerifierKey},
        {"example.com/foo+530d903a+" + base64_encode(wrong_type), NoteError::Kind::BadVerifierKey},
        {"example.com/foo+530d903a+" + key_b64 + "\n", NoteError::Kind::BadVerifierKey},
    };
    for (const auto& [text, kind] : cases) {
        auto key = VerifierKey::parse(text);
        ASSERT_FALSE(key) << text;
        EXPECT_EQ(key.error().kind(), kind) << text << ": " << key.error().message();
    }
}

TEST(VerifierKeyText, ARefusedNameIsNotRepeated) {
    // Key material given where a verifier key belongs (a private key pasted whole) splits at its
    // first "+" into a forbidden "name": the error must not show it.
    const std::string pasted = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLs+LMREScVpezJpGXA7rAMcrn9g\n";
    const auto key = VerifierKey::parse(pasted);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), NoteError::Kind::BadVerifierKey);
    EXPECT_EQ(key.error().message(),
              "Invalid verifier key: this is a private key; a verifier key is the text name+ID+key of the public key");
    // Text that is no name before the first "+" (a space in it) is refused without being shown.
    const std::string bare = "MC4CAQAw BQYDK2VwBCIEIJ1hsZ3v+00000000+AQ==";
    const auto bare_key = VerifierKey::parse(bare);
    ASSERT_FALSE(bare_key);
    EXPECT_EQ(bare_key.error().kind(), NoteError::Kind::BadKeyName);
    EXPECT_EQ(bare_key.error().message().find("MC4CAQ"), std::string::npos) << bare_key.error().message();
    EXPECT_EQ(bare_key.error().message().rfind("Invalid note key name before the first \"+\": ", 0), 0u);
    // A name given as a name is shown, so its owner sees which one.
    EXPECT_EQ(VerifierKey::make("a b", PublicKey{}).error().message(),
              "Invalid note key name \"a b\": it holds a space (U+0020); a name is non-empty UTF-8 without spaces, "
              "plus signs or control characters");
}

TEST(Base64Text, OnlyTheCanonicalFormDecodes) {
    EXPECT_EQ(base64_decode("AAE=").value(), (Bytes{0, 1}));
    EXPECT_EQ(base64_decode("").value(), Bytes{});
    for (std::string_view text : {"AAF=", "AAE", "AAE==", "AA E=", "AAE=\n", "AA-_", "====", "A==="}) {
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace corvel
