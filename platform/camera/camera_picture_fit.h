#pragma once

#include <memory>

#include "platform/video/linux/picture_scaler.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

// Fits a picture into the virtual camera's size as I420, keeping its shape: scaled to the
// largest size that fits, centred, the rest black. A picture that is already I420 of that size
// is handed back as it is. None when the picture cannot be made or converted.
std::shared_ptr<const PixelBuffer> fitCameraPicture(const std::shared_ptr<const PixelBuffer>& source, int width,
                                                    int height, PictureScaler& scaler);

}  // namespace tavrel
