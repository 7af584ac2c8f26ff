#include "core/protocol/tavrel_message.h"

#include <cmath>
#include <initializer_list>

namespace tavrel {

TavrelMessage::TavrelMessage(const TavrelMessage&) = default;
TavrelMessage::TavrelMessage(TavrelMessage&&) noexcept = default;
TavrelMessage& TavrelMessage::operator=(const TavrelMessage&) = default;
TavrelMessage& TavrelMessage::operator=(TavrelMessage&&) noexcept = default;
TavrelMessage::~TavrelMessage() = default;

TavrelMessageType TavrelMessage::type() const {
  return std::visit([](const auto& m) { return std::remove_cvref_t<decltype(m)>::kType; }, value_);
}

bool TavrelMessage::operator==(const TavrelMessage& other) const { return value_ == other.value_; }

namespace msg {

DeskScoped DeskScoped::wrap(std::uint16_t desk, TavrelMessage message) {
  return DeskScoped{desk, std::make_shared<const TavrelMessage>(std::move(message))};
}

bool DeskScoped::operator==(const DeskScoped& other) const {
  if (desk != other.desk) return false;
  if (message == other.message) return true;
  if (!message || !other.message) return false;
  return *message == *other.message;
}

}  // namespace msg

namespace {

template <class M, class... Ms>
constexpr bool isOneOf = (std::is_same_v<M, Ms> || ...);

template <class M>
constexpr bool injectsInput =
    isOneOf<M, msg::PointerEvent, msg::PasteText, msg::PasteImage, msg::KeyEvent, msg::ScrollEvent, msg::HidKeyEvent,
            msg::PointerRelative, msg::GestureEvent, msg::MediaKeyEvent, msg::FitScreenRequest, msg::TypeText,
            msg::ActivateApp, msg::WindowAction, msg::PressMenuItem, msg::PressContextMenuItem, msg::AppAction,
            msg::AddDisplay, msg::RemoveDisplay, msg::ReshapeDisplay, msg::ArrangeDisplays, msg::RequestSelectedFiles,
            msg::RequestDiagnosticsLog>;

bool sane(double value) {
  return std::isfinite(value) && std::fabs(value) <= TavrelMessage::saneMagnitudeLimit;
}

bool allSane(std::initializer_list<double> values) {
  for (double v : values) {
    if (!sane(v)) return false;
  }
  return true;
}

// True when every tested number of the message is sane; the message kinds whose numbers are
// not tested (geometry the host itself sends, for one) are always sane.
template <class M>
bool numbersAreSane(const M& m) {
  if constexpr (std::is_same_v<M, msg::ClientCaps>) {
    return allSane({m.caps.pointsWidth, m.caps.pointsHeight, m.caps.nativeScale});
  } else if constexpr (std::is_same_v<M, msg::ViewportUpdate>) {
    return allSane({m.originX, m.originY, m.velocityX, m.velocityY});
  } else if constexpr (std::is_same_v<M, msg::PointerEvent>) {
    return allSane({m.x, m.y});
  } else if constexpr (std::is_same_v<M, msg::ViewportState>) {
    return allSane({m.captureOriginX, m.captureOriginY, m.captureWidthPoints, m.captureHeightPoints,
                    m.visibleWidthPoints, m.visibleHeightPoints});
  } else if constexpr (std::is_same_v<M, msg::ScrollEvent>) {
    return allSane({m.deltaX, m.deltaY, m.x, m.y});
  } else if constexpr (std::is_same_v<M, msg::PointerRelative>) {
    return allSane({m.deltaX, m.deltaY, m.pressure});
  } else if constexpr (std::is_same_v<M, msg::GestureEvent>) {
    return sane(m.magnitude);
  } else if constexpr (std::is_same_v<M, msg::AddDisplay>) {
    if (!allSane({m.request.pointsWidth, m.request.pointsHeight})) return false;
    return !m.request.place || allSane({m.request.place->x, m.request.place->y});
  } else if constexpr (std::is_same_v<M, msg::ReshapeDisplay>) {
    return allSane({m.pointsWidth, m.pointsHeight});
  } else if constexpr (std::is_same_v<M, msg::ArrangeDisplays>) {
    for (const auto& placement : m.placements) {
      if (!allSane({placement.x, placement.y})) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<M, msg::OpenDesk>) {
    return allSane({m.request.pointsWidth, m.request.pointsHeight, m.request.nativeScale});
  } else {
    return true;
  }
}

}  // namespace

bool TavrelMessage::isInputInjection() const {
  return visit([](const auto& m) -> bool {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (injectsInput<M>) {
      return true;
    } else if constexpr (std::is_same_v<M, msg::SetMic> || std::is_same_v<M, msg::SetCamera>) {
      return m.enabled;
    } else if constexpr (std::is_same_v<M, msg::DeskScoped>) {
      return m.message && m.message->isInputInjection();
    } else {
      return false;
    }
  });
}

std::optional<std::string> TavrelMessage::outOfRangeNumberKind() const {
  return visit([](const auto& m) -> std::optional<std::string> {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, msg::DeskScoped>) {
      if (!m.message) return std::nullopt;
      auto inner = m.message->outOfRangeNumberKind();
      if (!inner) return std::nullopt;
      return "deskScoped(" + *inner + ")";
    } else {
      if (numbersAreSane(m)) return std::nullopt;
      return std::string(messageTypeName(M::kType));
    }
  });
}

}  // namespace tavrel
