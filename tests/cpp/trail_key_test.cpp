#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "note/base64.hpp"
#include "note/note_key.hpp"
#include "keys/pem.hpp"
#include "keys/trail_key.hpp"
#include "support/test_util.hpp"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using Kind = TrailKeyError::Kind;
using test::from_hex;

// RFC 8032, section 7.1, test 1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const Bytes kPkcs8DerPrefix = from_hex("302e020100300506032b657004220420");
const Bytes kSpkiDerPrefix = from_hex("302a300506032b6570032100");

Seed rfc_seed() {
    const Bytes bytes = from_hex(kSeedHex);
    Seed seed;
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Armour built here from libsodium's base64 alone, not from the code under test.
std::string armour(const std::string& label, const Bytes& der) {
    std::string body(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(body.data(), body.size(), der.data(), der.size(), sodium_base64_VARIANT_ORIGINAL);
    body.pop_back();
    std::string text = "-----BEGIN " + label + "-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) text += body.substr(at, 64) + "\n";
    return text + "-----END " + label + "-----\n";
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/trail_key_test_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
        const std::string file = path(name);
        std::ofstream(file, std::ios::binary) << content;
        ::chmod(file.c_str(), mode);
        return file;
    }
    // The load error of a file holding `content`.
    TrailKeyError load_error(const std::string& content) const {
        const std::string file = write("damaged.pem", content);
        auto key = TrailKey::load(file);
        fs::remove(file);
        if (key) ADD_FAILURE() << "loaded a damaged key file: " << content;
        return key ? TrailKeyError(Kind::Io, "", "", "") : key.error();
    }

    std::string dir_;
};

TEST(TrailKeyFormats, ExactFileBytesForTheRfcSeed) {
    const TrailKey key = TrailKey::from_seed(rfc_seed());
    EXPECT_EQ(key.private_pem().text(), armour("PRIVATE KEY", concat(kPkcs8DerPrefix, from_hex(kSeedHex))));
    EXPECT_EQ(key.public_key().hex(), kPublicHex);
    EXPECT_EQ(key.public_key().pem(), armour("PUBLIC KEY", concat(kSpkiDerPrefix, from_hex(kPublicHex))));

    const Bytes message = from_hex("0102");
    const auto signature = key.sign(message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                          from_hex(kPublicHex).data()),
              0);
}

TEST_F(KeyFiles, SavedKeyLoadsWithModeSixHundredWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        const TrailKey key = TrailKey::generate();
        const std::string file = path("key" + std::to_string(mask) + ".pem");
        const mode_t previous = ::umask(mask);
        const auto saved = key.save(file);
        ::umask(previous);
        ASSERT_TRUE(saved.has_value()) << saved.error().message();

        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "umask " << mask;
        EXPECT_EQ(test::read_file(file), key.private_pem().text());

        auto loaded = TrailKey::load(file);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->public_key(), key.public_key());
        const Bytes message = from_hex("00ff");
        const auto signature = loaded->sign(message);
        ASSERT_TRUE(signature.has_value());
        EXPECT_TRUE(key.public_key().verify(message, *signature));
    }
}

TEST_F(KeyFiles, NeverOverwritesAndLeavesNothingOnAFailedWrite) {
    const TrailKey key = TrailKey::generate();
    const std::string existing = write("existing.pem", "precious");
    const auto again = key.save(existing);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Key file '" + existing + "' already exists: refusing to overwrite it");
    EXPECT_EQ(test::read_file(existing), "precious");

    // A dangling symbolic link is not followed to create its target.
    const std::string link = path("link.pem");
    ASSERT_EQ(::symlink(path("target.pem").c_str(), link.c_str()), 0);
    EXPECT_EQ(key.save(link).error().kind(), Kind::AlreadyExists);
    EXPECT_FALSE(fs::exists(path("target.pem")));

    const std::string nowhere = path("missing/key.pem");
    EXPECT_EQ(key.save(nowhere).error().message(),
              "Cannot create key file '" + nowhere + "': No such file or directory");

    // A file-size limit below the key's size makes the write fail part way: the child reports
    // whether the partial file was removed.
    const std::string limited = path("limited.pem");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{40, 40};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto saved = key.save(limited);
        const bool right_error = !saved && saved.error().message().starts_with("Cannot write key file '" + limited + "': File too large");
        ::_exit(right_error && !fs::exists(limited) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(limited));
}

TEST_F(KeyFiles, RefusesAFileThatOthersMayUse) {
    const std::string text(TrailKey::generate().private_pem().text());
    for (const mode_t mode : {0640, 0604, 0644, 0660, 0606, 0610}) {
        const std::string file = write("loose.pem", text, mode);
        const auto key = TrailKey::load(file);
        ASSERT_FALSE(key.has_value()) << std::oct << mode;
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(key.error().message(), std::string("Permissions ") + octal + " for '" + file +
                                             "' are too open: the key file must be readable by its owner only "
                                             "(chmod 600 " + file + ")");
    }
    for (const mode_t mode : {0600, 0400}) {
        EXPECT_TRUE(TrailKey::load(write("tight.pem", text, mode)).has_value()) << std::oct << mode;
        fs::remove(path("tight.pem"));
    }
}

TEST_F(KeyFiles, RefusesDamagedContentWithClearText) {
    const Bytes seed = from_hex(kSeedHex);
    const std::string good = armour("PRIVATE KEY", concat(kPkcs8DerPrefix, seed));
    Bytes other_oid = concat(kPkcs8DerPrefix, seed);
    other_oid[11] = 0x71;  // Ed448's OID ends in 0x71
    std::string bad_char = good;
    bad_char[40] = '*';
    // Two bytes above 0x7f in place of two alphabet characters: libsodium's decoder alone takes them.
    std::string high_bytes = good;
    high_bytes[54] = '\xb3';
    high_bytes[55] = '\xb2';
    const std::string split = "-----BEGIN PRIVATE KEY-----\n" + good.substr(28, 32) + "\n" + good.substr(60, 32) +
                              "\n-----END PRIVATE KEY-----\n";
    const struct {
        std::string content;
        std::string says;
    } cases[] = {
        {armour("PUBLIC KEY", concat(kSpkiDerPrefix, from_hex(kPublicHex))), "this is a public key, not a private key"},
        {armour("EC PRIVATE KEY", concat(kPkcs8DerPrefix, seed)), "the PEM label is \"EC PRIVATE KEY\", expected \"PRIVATE KEY\""},
        {bad_char, "the PEM body is not valid base64"},
        {high_bytes, "the PEM body is not valid base64"},
        {armour("PRIVATE KEY", other_oid), "the DER is not an Ed25519 PKCS#8 private key (its prefix differs)"},
        {armour("PRIVATE KEY", concat(concat(kPkcs8DerPrefix, seed), {0x00})), "the DER is 49 bytes, expected 48"},
        {armour("PRIVATE KEY", concat(kPkcs8DerPrefix, Bytes(seed.begin(), seed.end() - 1))), "the DER is 47 bytes, expected 48"},
        {good + "extra\n", "there is data after the END line"},
        {good + "\n", "there is data after the END line"},
        {split, "the PEM body must be base64 in lines of 64 characters"},
        {"-----BEGIN PRIVATE KEY-----\r\n", "the PEM lines must end in a bare newline, without carriage returns"},
        {"", "the file is empty"},
        {"hello\n", "not a PEM text: it must begin with \"-----BEGIN PRIVATE KEY-----\""},
        {"-----BEGIN \x1b[2J-----\n", "the PEM label is not \"PRIVATE KEY\""},
    };
    const std::string prefix = "Invalid key file '" + path("damaged.pem") + "': ";
    for (const auto& c : cases) EXPECT_EQ(load_error(c.content).message(), prefix + c.says) << c.content;

    // Cut anywhere, the file is refused as cut short (or, cut to nothing, as empty).
    for (std::size_t size = 1; size < good.size(); ++size) {
        EXPECT_EQ(load_error(good.substr(0, size)).message(),
                  prefix + "the PEM text is cut short: it must end with the line \"-----END PRIVATE KEY-----\" and a newline")
            << size;
    }
}

TEST_F(KeyFiles, MissingDirectorySpecialAndHugeFiles) {
    const std::string missing = path("absent.pem");
    EXPECT_EQ(TrailKey::load(missing).error().message(), "Key file '" + missing + "' does not exist");
    EXPECT_EQ(load_public_key(missing).error().kind(), Kind::NotFound);
    EXPECT_EQ(TrailKey::load(dir_).error().message(), "Cannot read key file '" + dir_ + "': Is a directory");

    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(TrailKey::load(fifo).error().message(), "Cannot read key file '" + fifo + "': not a regular file");

    // A sparse gigabyte: refused from its size alone, so the test is quick.
    const std::string huge = write("huge.pem", "");
    fs::resize_file(huge, std::uintmax_t{1} << 30);
    EXPECT_EQ(TrailKey::load(huge).error().message(),
              "Invalid key file '" + huge + "': the file is larger than 1024 bytes, which no key file is");
    EXPECT_EQ(load_public_key(huge).error().kind(), Kind::Malformed);
}

const std::string kExampleVerifier = "example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k";

TEST(VerifierKey, TheNoteFormatExampleParsesRecomputesAndVerifiesItsNote) {
    const auto parsed = VerifierKey::parse(kExampleVerifier);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->name, "example.com/foo");
    EXPECT_EQ(parsed->key_id, 0x530d903au);
    EXPECT_EQ(note_key_id("example.com/foo", parsed->public_key), 0x530d903au);
    EXPECT_EQ(parsed->text(), kExampleVerifier);
    EXPECT_NE(note_key_id("example.com/bar", parsed->public_key), 0x530d903au);

    // The signature line of the example note: key ID, then the signature of the note text.
    const auto line = base64_decode("Uw2QOkn8srV1yJGh2VYRlL1Tnagv1YEq6TfXppzi2ONncAlTgK7Ztg1ERYNZXsYjOBH3mFXmRKuwHjG1Yu72IneyaQM=");
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->size(), 68u);
    EXPECT_EQ(Bytes(line->begin(), line->begin() + 4), from_hex("530d903a"));
    const Bytes signature(line->begin() + 4, line->end());
    const TrailPublicKey key(parsed->public_key);
    EXPECT_TRUE(key.verify(as_bytes("This is an example message.\n"), signature));
    EXPECT_FALSE(key.verify(as_bytes("This is an example message!\n"), signature));
}

TEST_F(KeyFiles, PublicKeyInEveryFormFromTextAndFile) {
    const TrailPublicKey key = TrailKey::generate().public_key();
    std::string upper = key.hex();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string forms[] = {key.hex(), upper, key.pem(), VerifierKey::make("trail.example/log", key.bytes())->text()};
    for (const std::string& form : forms) {
        EXPECT_EQ(parse_public_key(form), key) << form;
        const auto loaded = load_public_key(write("public", form + (form.back() == '\n' ? "" : "\n"), 0644));
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(*loaded, key);
    }

    const TrailKey secret = TrailKey::generate();
    Bytes short_spki = concat(kSpkiDerPrefix, Bytes(31, 7));
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {key.hex().substr(1), "not a public key: expected a \"-----BEGIN PUBLIC KEY-----\" PEM text, 64 hex "
                              "digits or a verifier key (name+keyid+key)"},
        {std::string(secret.private_pem().text()), "this is a private key; give the public key instead"},
        {" " + key.pem(), "not a PEM text: it must begin with \"-----BEGIN PUBLIC KEY-----\""},
        {armour("PUBLIC KEY", short_spki), "the DER is 43 bytes, expected 44"},
        {armour("PUBLIC KEY", concat(kPkcs8DerPrefix, Bytes(28, 1))),
         "the DER is not an Ed25519 SubjectPublicKeyInfo (its prefix differs)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_public_key(c.text).error().message(), "Invalid key: " + c.says);
        const std::string file = write("bad.pub", c.text);
        EXPECT_EQ(load_public_key(file).error().message(), "Invalid key file '" + file + "': " + c.says);
    }
    const std::string bad_name = write("bad_name.pub", "a b+00000000+" + base64_encode(Bytes(33, 1)));
    EXPECT_EQ(load_public_key(bad_name).error().message(),
              "Invalid key file '" + bad_name +
                  "': Invalid note key name before the first \"+\": it holds a space (U+0020); a name is non-empty "
                  "UTF-8 without spaces, plus signs or control characters");
}

TEST(TrailPublicKey, VerifyAcceptsOnlyTheExactSignature) {
    const TrailKey key = TrailKey::generate();
    const Bytes message = from_hex("deadbeef");
    const Signature signature = key.sign(message).value();
    EXPECT_TRUE(key.public_key().verify(message, signature));
    EXPECT_FALSE(key.public_key().verify(from_hex("deadbeee"), signature));
    EXPECT_FALSE(key.public_key().verify(message, ByteView(signature).first(63)));
    EXPECT_FALSE(TrailKey::generate().public_key().verify(message, signature));
    Signature flipped = signature;
    flipped[10] ^= 1;
    EXPECT_FALSE(key.public_key().verify(message, flipped));
}

// openssl is the independent reader of both files, and the writer of one we must read.
TEST_F(KeyFiles, OpensslAgreesWithTheKeyFiles) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    const TrailKey key = TrailKey::generate();
    const std::string secret_file = path("key.pem");
    ASSERT_TRUE(key.save(secret_file).has_value());
    const std::string public_file = write("key.pub", key.public_key().pem(), 0644);

    std::string text = run("openssl pkey -in " + secret_file + " -noout -text 2>&1");
    EXPECT_NE(text.find("ED25519 Private-Key"), std::string::npos) << text;
    EXPECT_EQ(run("openssl pkey -in " + secret_file + " -pubout 2>&1"), key.public_key().pem());
    text = run("openssl pkey -pubin -in " + public_file + " -noout -text 2>&1");
    std::string hex_digits;
    for (const char c : text.substr(text.find("pub:") + 4)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex_digits += c;
    }
    EXPECT_EQ(hex_digits, key.public_key().hex()) << text;

    const std::string theirs = path("theirs.pem");
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + theirs + " 2>/dev/null").c_str()), 0);
    ::chmod(theirs.c_str(), 0600);
    const auto loaded = TrailKey::load(theirs);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(parse_public_key(run("openssl pkey -in " + theirs + " -pubout")), loaded->public_key());
}

}  // namespace
}  // namespace corvel
