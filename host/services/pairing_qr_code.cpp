#include "host/services/pairing_qr_code.h"

#include <qrencode.h>

#include <string>

namespace tavrel {

std::expected<PairingQRCode, PairingQRCode::Error> PairingQRCode::encode(std::string_view text,
                                                                         Correction correction) {
  if (text.empty()) return std::unexpected(Error::emptyText);
  // The encoder wants a terminated string; the code text never holds a NUL.
  const std::string copy(text);
  QRcode* code = QRcode_encodeString(copy.c_str(), 0, correction == Correction::medium ? QR_ECLEVEL_M : QR_ECLEVEL_L,
                                     QR_MODE_8, 1);
  if (!code) return std::unexpected(Error::encoderRefused);
  PairingQRCode out;
  out.width = code->width;
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  out.modules.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.modules[i] = code->data[i] & 1;
  QRcode_free(code);
  return out;
}

}  // namespace tavrel
