// ICO and PNG decoding through WIC. The container's decoder is chosen by the format the caller
// names, whatever the bytes claim; the first frame (an ICO's first entry) is the picture,
// converted to straight-alpha BGRA and reordered to RGBA.
#include <windows.h>
#include <wincodec.h>

#include <fmt/format.h>

#include <utility>

#include "platform/win32/backends.hpp"
#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::Error;
using support::ErrorKind;
using support::fail;

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

// COM for this thread while decoding; a thread already in the other apartment model keeps it.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

const char* format_name(ImageFormat format) { return format == ImageFormat::Ico ? "ICO" : "PNG"; }

Error decode_error(ImageFormat format, std::string_view step, HRESULT hr) {
  // Most WIC codes have no text in the system's message table; the code alone names them then.
  const support::Error system = windows_error(static_cast<DWORD>(hr));
  const bool has_text = system.message().rfind("OS Error ", 0) != 0;
  return Error::custom(ErrorKind::InvalidData,
                       fmt::format("failed to decode the {} image ({}): {}HRESULT 0x{:08x}", format_name(format), step,
                                   has_text ? system.message() + ", " : std::string(), static_cast<std::uint32_t>(hr)));
}

class WicImageDecoder final : public ImageDecoder {
 public:
  support::Result<RgbaImage> decode(std::string_view bytes, ImageFormat format) override {
    ComScope com;
    if (!com.usable()) return fail(decode_error(format, "starting COM", com.result()));
    if (bytes.size() > 0xFFFFFFFFu) return fail(Error::custom(ErrorKind::InvalidData, "the image file is too large"));

    ComPtr<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr)) return fail(decode_error(format, "creating the imaging factory", hr));

    ComPtr<IWICStream> stream;
    hr = factory->CreateStream(stream.put());
    if (SUCCEEDED(hr)) {
      // WIC only reads through the pointer; the bytes outlive the stream.
      auto* data = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
      hr = stream->InitializeFromMemory(data, static_cast<DWORD>(bytes.size()));
    }
    if (FAILED(hr)) return fail(decode_error(format, "reading the file", hr));

    ComPtr<IWICBitmapDecoder> decoder;
    const GUID& container = format == ImageFormat::Ico ? GUID_ContainerFormatIco : GUID_ContainerFormatPng;
    hr = factory->CreateDecoder(container, nullptr, decoder.put());
    if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
    if (FAILED(hr)) return fail(decode_error(format, "reading the header", hr));

    ComPtr<IWICBitmapFrameDecode> frame;
    hr = decoder->GetFrame(0, frame.put());
    if (FAILED(hr)) return fail(decode_error(format, "reading the first image", hr));

    ComPtr<IWICFormatConverter> converter;
    hr = factory->CreateFormatConverter(converter.put());
    if (SUCCEEDED(hr)) {
      hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                 WICBitmapPaletteTypeCustom);
    }
    if (FAILED(hr)) return fail(decode_error(format, "converting the pixels", hr));

    UINT width = 0, height = 0;
    hr = converter->GetSize(&width, &height);
    if (FAILED(hr)) return fail(decode_error(format, "reading the size", hr));
    const std::uint64_t stride = std::uint64_t{width} * 4;
    const std::uint64_t total = stride * height;
    if (width == 0 || height == 0 || total > 0x7FFFFFFFu)
      return fail(Error::custom(ErrorKind::InvalidData, fmt::format("the {} image has an unusable size ({}x{})",
                                                                    format_name(format), width, height)));

    RgbaImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<std::size_t>(total));
    hr = converter->CopyPixels(nullptr, static_cast<UINT>(stride), static_cast<UINT>(total), image.rgba.data());
    if (FAILED(hr)) return fail(decode_error(format, "reading the pixels", hr));
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
    return image;
  }
};

}  // namespace

std::unique_ptr<ImageDecoder> make_image_decoder() { return std::make_unique<WicImageDecoder>(); }

}  // namespace nudgelet::platform::win32
