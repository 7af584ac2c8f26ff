#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/protocol/tavrel_message_type.h"
#include "core/protocol/tavrel_messages_app.h"
#include "core/protocol/tavrel_messages_desk.h"
#include "core/protocol/tavrel_messages_file.h"
#include "core/protocol/tavrel_messages_input.h"
#include "core/protocol/tavrel_messages_media.h"
#include "core/protocol/tavrel_messages_session.h"
#include "core/protocol/tavrel_messages_video.h"

namespace tavrel {

// One protocol message: a tagged union of every message kind. Each alternative is a struct
// in `tavrel::msg` named after the message and carrying its wire code as `kType`; the wire
// code never depends on the order below (declaration order: messages with a payload, then
// those without).
class TavrelMessage {
 public:
  using Variant = std::variant<
      msg::VideoFrame,
      msg::UdpPort,
      msg::RequestKeyframe,
      msg::ClientCaps,
      msg::DisplayInfo,
      msg::ViewportUpdate,
      msg::PointerEvent,
      msg::PasteText,
      msg::PasteImage,
      msg::HostMacKind,
      msg::SetHostIdentity,
      msg::StopStream,
      msg::StreamGeometry,
      msg::TextInputFocus,
      msg::KeyEvent,
      msg::ViewportState,
      msg::ScrollEvent,
      msg::BackdropStill,
      msg::BackdropApplied,
      msg::BackdropUnchanged,
      msg::ViewerState,
      msg::AuthChallenge,
      msg::DisplayList,
      msg::SelectDisplay,
      msg::ViewportMode,
      msg::HidKeyEvent,
      msg::PointerRelative,
      msg::GestureEvent,
      msg::MediaKeyEvent,
      msg::ClipboardText,
      msg::SetCurtain,
      msg::CurtainState,
      msg::LanHello,
      msg::LanSessionAccept,
      msg::PairingHello,
      msg::PairingChallenge,
      msg::PairingComplete,
      msg::PairingReject,
      msg::ReceiverReport,
      msg::SetDataSaver,
      msg::FileOffer,
      msg::FileChunk,
      msg::FileEnd,
      msg::FileStatus,
      msg::LinkProbe,
      msg::SetLinkProbe,
      msg::FitScreenRequest,
      msg::FitScreenState,
      msg::SetAudio,
      msg::AudioFormat,
      msg::AudioBundle,
      msg::AudioState,
      msg::SetMic,
      msg::MicFormat,
      msg::MicBundle,
      msg::MicState,
      msg::SetHostMute,
      msg::HostMuteState,
      msg::HostRelayInfo,
      msg::HostDisplayState,
      msg::TypeText,
      msg::HostLockState,
      msg::SetCamera,
      msg::CameraState,
      msg::CameraFrame,
      msg::CameraDemand,
      msg::HostAppList,
      msg::RequestAppIcon,
      msg::HostAppIcon,
      msg::ActivateApp,
      msg::HostDockApps,
      msg::HostRunningApps,
      msg::WindowAction,
      msg::HostFeatures,
      msg::SessionTrust,
      msg::ClientPushToken,
      msg::NotificationKey,
      msg::RequestMenuBar,
      msg::HostMenuBar,
      msg::PressMenuItem,
      msg::MenuItemState,
      msg::SetContextMenus,
      msg::HostContextMenu,
      msg::PressContextMenuItem,
      msg::DismissContextMenu,
      msg::ContextMenuClosed,
      msg::RequestSessionLogs,
      msg::SetLocalCursor,
      msg::LocalCursorState,
      msg::CursorShape,
      msg::RequestCursorShape,
      msg::CursorPosition,
      msg::FileLaneGrant,
      msg::AppAction,
      msg::HostInstalledApps,
      msg::DeskScoped,
      msg::AddDisplay,
      msg::RemoveDisplay,
      msg::ReshapeDisplay,
      msg::ArrangeDisplays,
      msg::MacDisplays,
      msg::DisplayAnswer,
      msg::OpenDesk,
      msg::CloseDesk,
      msg::DeskState,
      msg::FrontWindowDisplay,
      msg::Ping,
      msg::Pong,
      msg::RequestBackdrop,
      msg::LanSessionAck,
      msg::PairingConfirm,
      msg::RequestSelectedFiles,
      msg::RequestDiagnosticsLog,
      msg::RequestDisplayWake,
      msg::CameraKeyframeRequest,
      msg::FileLaneRequest,
      msg::RequestInstalledApps>;

  template <class M>
  static constexpr bool isAlternative = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<M, std::variant_alternative_t<I, Variant>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});

  // A finite number of at most this magnitude is sane; anything else marks a message that
  // the router drops before handling it.
  static constexpr double saneMagnitudeLimit = 1'000'000.0;

  template <class M>
    requires isAlternative<std::remove_cvref_t<M>>
  TavrelMessage(M&& message) : value_(std::forward<M>(message)) {}

  // Copying, moving, destroying and comparing a variant of this many alternatives is costly to
  // compile, so it is done once, in tavrel_message.cpp, rather than in every file that copies.
  TavrelMessage(const TavrelMessage&);
  TavrelMessage(TavrelMessage&&) noexcept;
  TavrelMessage& operator=(const TavrelMessage&);
  TavrelMessage& operator=(TavrelMessage&&) noexcept;
  ~TavrelMessage();

  TavrelMessageType type() const;
  std::string_view typeName() const { return messageTypeName(type()); }

  template <class M>
  bool is() const {
    return std::holds_alternative<M>(value_);
  }
  template <class M>
  const M* getIf() const {
    return std::get_if<M>(&value_);
  }
  const Variant& variant() const { return value_; }

  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value_);
  }

  // Whether the message makes the host act on the Mac on the client's behalf. Switching the
  // microphone or camera on counts; switching it off does not.
  bool isInputInjection() const;

  // The name of the message kind when one of its tested numbers is NaN, infinite or beyond
  // +-saneMagnitudeLimit ("pointerEvent", "deskScoped(scrollEvent)"); no value otherwise.
  std::optional<std::string> outOfRangeNumberKind() const;

  bool operator==(const TavrelMessage& other) const;

 private:
  Variant value_;
};

static_assert(std::variant_size_v<TavrelMessage::Variant> == tavrelMessageTypeCount);

}  // namespace tavrel
