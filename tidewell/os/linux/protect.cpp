/*
 * Seals data with libsodium's secretbox under a random key that is kept hex-encoded in the Secret
 * Service keyring. protectForUser may create the key; unprotectForUser never does. A blob is the
 * magic, then the nonce, then the MAC and ciphertext. machineId reads the system's machine id
 * file.
 */
#include "../protect.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>
#include <fstream>

namespace tw::os {
namespace {

// A single string attribute, purpose, identifies the stored key; the remaining fields are left
// null or zero.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.tidewell.SealingKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Starts every sealed blob, so foreign data is rejected before the keyring is asked for anything.
constexpr char kMagic[4] = {'T', 'W', 'S', '1'};

// The sealing key from the keyring, created there on first use; nullopt
// when no keyring answers.
std::optional<std::vector<std::uint8_t>> sealingKey(bool create) {
  // sodium_init must succeed before the random and secretbox calls that follow.
  if (sodium_init() < 0)
    return std::nullopt;
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(schema(), nullptr, &error, "purpose", "session", nullptr);
  // A keyring error ends the call here without creating a key, even when create is set.
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  std::vector<std::uint8_t> key(crypto_secretbox_KEYBYTES);
  if (stored) {
    // The stored value counts only if it is exactly two hex digits per key byte. Any other value
    // is replaced by a new key when create is set.
    const bool ok =
        std::strlen(stored) == key.size() * 2 &&
        sodium_hex2bin(key.data(), key.size(), stored, std::strlen(stored), nullptr, nullptr, nullptr) == 0;
    secret_password_free(stored);
    if (ok)
      return key;
    if (!create)
      return std::nullopt;
  } else if (!create) {
    return std::nullopt;
  }
  randombytes_buf(key.data(), key.size());
  // bin2hex writes a terminator, so one extra byte is allocated and then dropped.
  std::string hex(key.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  hex.pop_back();
  const gboolean saved =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tidewell", hex.c_str(), nullptr,
                                 &error, "purpose", "session", nullptr);
  if (error)
    g_error_free(error);
  // A key that could not be stored is not returned, so nothing gets sealed under a key that would
  // then be lost.
  if (!saved)
    return std::nullopt;
  return key;
}

} // namespace

std::optional<std::vector<std::uint8_t>> protectForUser(std::span<const std::uint8_t> plain) {
  const auto key = sealingKey(true);
  if (!key)
    return std::nullopt;
  // With libsodium's 24-byte nonce and 16-byte MAC, a 10-byte input gives a 54-byte blob.
  std::vector<std::uint8_t> out(sizeof kMagic + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                plain.size());
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::uint8_t* nonce = out.data() + sizeof kMagic;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce, key->data());
  return out;
}

std::optional<std::vector<std::uint8_t>> unprotectForUser(std::span<const std::uint8_t> blob) {
  constexpr std::size_t head = sizeof kMagic + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (blob.size() < head || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const auto key = sealingKey(false);
  if (!key)
    return std::nullopt;
  const std::uint8_t* nonce = blob.data() + sizeof kMagic;
  std::vector<std::uint8_t> out(blob.size() - head);
  // The length passed includes the MAC. A wrong key or any altered byte fails authentication and
  // gives nullopt.
  if (crypto_secretbox_open_easy(out.data(), nonce + crypto_secretbox_NONCEBYTES,
                                 blob.size() - sizeof kMagic - crypto_secretbox_NONCEBYTES, nonce,
                                 key->data()) != 0)
    return std::nullopt;
  return out;
}

std::string protectionName() {
  return "Secret Service";
}

std::string machineId() {
  // The first file holding one token of 16 to 64 characters wins; the result is empty when neither
  // file does.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in >> id && id.size() >= 16 && id.size() <= 64)
      return id;
  }
  return {};
}

} // namespace tw::os
