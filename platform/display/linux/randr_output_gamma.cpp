#include "platform/display/linux/randr_output_gamma.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

GammaRamp readRamp(Display* display, RRCrtc crtc) {
  const int size = XRRGetCrtcGammaSize(display, crtc);
  if (size <= 0) return {};
  XRRCrtcGamma* gamma = XRRGetCrtcGamma(display, crtc);
  if (!gamma) return {};
  GammaRamp ramp;
  if (gamma->size == size) {
    ramp.red.assign(gamma->red, gamma->red + size);
    ramp.green.assign(gamma->green, gamma->green + size);
    ramp.blue.assign(gamma->blue, gamma->blue + size);
  }
  XRRFreeGamma(gamma);
  return ramp;
}

}  // namespace

std::unique_ptr<RandrOutputGamma> RandrOutputGamma::open(const char* displayName) {
  Display* display = openX11Display(displayName);
  if (!display) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 2)) {
    closeX11Display(display);
    return nullptr;
  }
  return std::unique_ptr<RandrOutputGamma>(new RandrOutputGamma(display));
}

RandrOutputGamma::~RandrOutputGamma() { closeX11Display(display_); }

std::vector<GammaOutput> RandrOutputGamma::outputs() {
  std::vector<GammaOutput> list;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
  if (!resources) return list;
  for (int i = 0; i < resources->ncrtc; ++i) {
    const RRCrtc crtc = resources->crtcs[i];
    XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources, crtc);
    if (!info) continue;
    const bool lit = info->mode != None && info->noutput > 0;
    const DisplayID shown = lit ? static_cast<DisplayID>(info->outputs[0]) : kNoDisplay;
    XRRFreeCrtcInfo(info);
    if (!lit) continue;
    GammaRamp ramp = readRamp(display_, crtc);
    if (ramp.size() == 0) continue;
    list.push_back({static_cast<std::uint32_t>(crtc), shown, std::move(ramp)});
  }
  XRRFreeScreenResources(resources);
  takeX11Error();  // a CRTC that went away between the calls is simply missing from the list
  return list;
}

bool RandrOutputGamma::setRamp(std::uint32_t crtc, const GammaRamp& ramp) {
  const int size = XRRGetCrtcGammaSize(display_, crtc);
  if (size <= 0 || static_cast<std::size_t>(size) != ramp.size() || ramp.green.size() != ramp.size() ||
      ramp.blue.size() != ramp.size()) {
    takeX11Error();
    return false;
  }
  XRRCrtcGamma* gamma = XRRAllocGamma(size);
  if (!gamma) return false;
  std::copy(ramp.red.begin(), ramp.red.end(), gamma->red);
  std::copy(ramp.green.begin(), ramp.green.end(), gamma->green);
  std::copy(ramp.blue.begin(), ramp.blue.end(), gamma->blue);
  XRRSetCrtcGamma(display_, crtc, gamma);
  XRRFreeGamma(gamma);
  XSync(display_, False);
  return takeX11Error() == 0;
}

}  // namespace tavrel
