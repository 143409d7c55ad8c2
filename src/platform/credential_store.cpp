/*
 * Converts secrets between UTF-8 text and the UTF-16LE byte blob the credential store keeps,
 * refusing input that cannot make the round trip.
 */
#include "platform/credential_store.hpp"

#include <cstdint>

#include "support/text.hpp"

namespace nudgelet::platform {

using support::Error;
using support::ErrorKind;
using support::fail;

support::Result<std::string> encode_credential_blob(std::string_view utf8) {
  if (!support::is_valid_utf8(utf8))
    return fail(Error::custom(ErrorKind::InvalidInput, "the secret is not valid UTF-8"));
  std::u16string units = support::to_utf16(utf8);
  // The limit counts bytes of UTF-16, so 1280 units pass and 1281 fail, whatever the UTF-8 length.
  if (units.size() * 2 > max_credential_blob_bytes)
    return fail(Error::custom(ErrorKind::InvalidInput,
                              "the secret is " + std::to_string(units.size() * 2) +
                                  " bytes as UTF-16, more than the credential store's limit of " +
                                  std::to_string(max_credential_blob_bytes)));
  std::string blob;
  blob.reserve(units.size() * 2);
  // Low byte first: U+00E9 becomes the bytes E9 00.
  for (char16_t unit : units) {
    blob += static_cast<char>(unit & 0xff);
    blob += static_cast<char>(unit >> 8);
  }
  return blob;
}

support::Result<std::string> decode_credential_blob(std::string_view blob) {
  if (blob.size() % 2 != 0)
    return fail(Error::custom(ErrorKind::InvalidData, "the stored secret has an odd length (" +
                                                          std::to_string(blob.size()) + " bytes) for UTF-16"));
  auto unit_at = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<std::uint8_t>(blob[2 * i]) |
                                 (static_cast<std::uint8_t>(blob[2 * i + 1]) << 8));
  };
  // An empty blob decodes to an empty string.
  std::size_t count = blob.size() / 2;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    char16_t unit = unit_at(i);
    char32_t scalar = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate in the last unit reads 0 as its partner, which fails the range check
      // below.
      char16_t low = i + 1 < count ? unit_at(i + 1) : 0;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail(Error::custom(ErrorKind::InvalidData, "the stored secret holds an unpaired UTF-16 surrogate"));
      // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low
      // unit is then consumed by the extra increment.
      scalar = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate with no high one before it is rejected the same way.
      return fail(Error::custom(ErrorKind::InvalidData, "the stored secret holds an unpaired UTF-16 surrogate"));
    }
    support::append_utf8(out, scalar);
  }
  return out;
}

}  // namespace nudgelet::platform
