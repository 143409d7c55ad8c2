#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/desktop_backend.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

// libpng prints its own line ("libpng error: ...") on standard error before the toolkit learns of
// a damaged file; the reader's error text says the same, and standard error is kept for the
// program's one "Error: " line. So while a picture is decoded, standard error goes nowhere.
// Nothing else of this program writes there while it runs.
class StandardErrorSilenced {
 public:
  StandardErrorSilenced() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~StandardErrorSilenced() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StandardErrorSilenced(const StandardErrorSilenced&) = delete;
  StandardErrorSilenced& operator=(const StandardErrorSilenced&) = delete;

 private:
  int saved_ = -1;
};

class QtImageDecoder final : public ImageDecoder {
 public:
  support::Result<RgbaImage> decode(std::string_view bytes, ImageFormat format) override {
    const char* name = format == ImageFormat::Ico ? "ico" : "png";
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // The caller names the format; the content does not get a say.
    QImageReader reader(&buffer, name);
    reader.setDecideFormatFromContent(false);
    QImage image;
    {
      const StandardErrorSilenced quiet;
      image = reader.read();
    }
    if (image.isNull()) {
      return support::fail(support::Error::custom(
          support::ErrorKind::InvalidData,
          std::string("failed to decode the ") + (format == ImageFormat::Ico ? "ICO" : "PNG") +
              " image: " + reader.errorString().toStdString()));
    }
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    RgbaImage result;
    result.width = static_cast<std::uint32_t>(rgba.width());
    result.height = static_cast<std::uint32_t>(rgba.height());
    const std::size_t row = std::size_t{result.width} * 4;
    result.rgba.resize(row * result.height);
    for (int y = 0; y < rgba.height(); ++y) {
      std::memcpy(result.rgba.data() + row * static_cast<std::size_t>(y), rgba.constScanLine(y), row);
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<ImageDecoder> make_image_decoder() { return std::make_unique<QtImageDecoder>(); }

}  // namespace nudgelet::platform::linux_backend
