#include "platform/input/linux/x11_key_codes.h"

#include <X11/XF86keysym.h>
#include <linux/input-event-codes.h>

#include <array>

namespace tavrel::X11KeyCodes {
namespace {

constexpr std::uint16_t kNone = 0;

// Index: Mac virtual key code (0-127); value: Linux input key code.
constexpr std::array<std::uint16_t, 128> kLinuxCodes = [] {
  std::array<std::uint16_t, 128> t{};
  auto set = [&t](int mac, std::uint16_t linux) { t[static_cast<std::size_t>(mac)] = linux; };
  set(0, KEY_A); set(1, KEY_S); set(2, KEY_D); set(3, KEY_F); set(4, KEY_H); set(5, KEY_G);
  set(6, KEY_Z); set(7, KEY_X); set(8, KEY_C); set(9, KEY_V); set(10, KEY_102ND); set(11, KEY_B);
  set(12, KEY_Q); set(13, KEY_W); set(14, KEY_E); set(15, KEY_R); set(16, KEY_Y); set(17, KEY_T);
  set(18, KEY_1); set(19, KEY_2); set(20, KEY_3); set(21, KEY_4); set(22, KEY_6); set(23, KEY_5);
  set(24, KEY_EQUAL); set(25, KEY_9); set(26, KEY_7); set(27, KEY_MINUS); set(28, KEY_8);
  set(29, KEY_0); set(30, KEY_RIGHTBRACE); set(31, KEY_O); set(32, KEY_U); set(33, KEY_LEFTBRACE);
  set(34, KEY_I); set(35, KEY_P); set(36, KEY_ENTER); set(37, KEY_L); set(38, KEY_J);
  set(39, KEY_APOSTROPHE); set(40, KEY_K); set(41, KEY_SEMICOLON); set(42, KEY_BACKSLASH);
  set(43, KEY_COMMA); set(44, KEY_SLASH); set(45, KEY_N); set(46, KEY_M); set(47, KEY_DOT);
  set(48, KEY_TAB); set(49, KEY_SPACE); set(50, KEY_GRAVE); set(51, KEY_BACKSPACE);
  set(53, KEY_ESC); set(54, KEY_RIGHTCTRL); set(55, KEY_LEFTCTRL); set(56, KEY_LEFTSHIFT);
  set(57, KEY_CAPSLOCK); set(58, KEY_LEFTALT); set(59, KEY_LEFTCTRL); set(60, KEY_RIGHTSHIFT);
  set(61, KEY_RIGHTALT); set(62, KEY_RIGHTCTRL); set(64, KEY_F17); set(65, KEY_KPDOT);
  set(67, KEY_KPASTERISK); set(69, KEY_KPPLUS); set(71, KEY_NUMLOCK); set(72, KEY_VOLUMEUP);
  set(73, KEY_VOLUMEDOWN); set(74, KEY_MUTE); set(75, KEY_KPSLASH); set(76, KEY_KPENTER);
  set(78, KEY_KPMINUS); set(79, KEY_F18); set(80, KEY_F19); set(81, KEY_KPEQUAL); set(82, KEY_KP0);
  set(83, KEY_KP1); set(84, KEY_KP2); set(85, KEY_KP3); set(86, KEY_KP4); set(87, KEY_KP5);
  set(88, KEY_KP6); set(89, KEY_KP7); set(90, KEY_F20); set(91, KEY_KP8); set(92, KEY_KP9);
  set(93, KEY_YEN); set(94, KEY_RO); set(95, KEY_KPCOMMA); set(96, KEY_F5); set(97, KEY_F6);
  set(98, KEY_F7); set(99, KEY_F3); set(100, KEY_F8); set(101, KEY_F9); set(102, KEY_MUHENKAN);
  set(103, KEY_F11); set(104, KEY_HENKAN); set(105, KEY_F13); set(106, KEY_F16); set(107, KEY_F14);
  set(109, KEY_F10); set(110, KEY_COMPOSE); set(111, KEY_F12); set(113, KEY_F15);
  set(114, KEY_INSERT); set(115, KEY_HOME); set(116, KEY_PAGEUP); set(117, KEY_DELETE);
  set(118, KEY_F4); set(119, KEY_END); set(120, KEY_F2); set(121, KEY_PAGEDOWN); set(122, KEY_F1);
  set(123, KEY_LEFT); set(124, KEY_RIGHT); set(125, KEY_DOWN); set(126, KEY_UP);
  return t;
}();

constexpr std::uint16_t kEvdevOffset = 8;

}  // namespace

std::optional<std::uint8_t> fromMacKeyCode(std::uint16_t macKeyCode) {
  if (macKeyCode >= kLinuxCodes.size()) return std::nullopt;
  const std::uint16_t linux = kLinuxCodes[macKeyCode];
  if (linux == kNone || linux + kEvdevOffset > 255) return std::nullopt;
  return static_cast<std::uint8_t>(linux + kEvdevOffset);
}

std::optional<unsigned long> mediaKeysym(std::uint16_t macMediaKey) {
  switch (macMediaKey) {
    case 0: return XF86XK_AudioRaiseVolume;
    case 1: return XF86XK_AudioLowerVolume;
    case 2: return XF86XK_MonBrightnessUp;
    case 3: return XF86XK_MonBrightnessDown;
    case 6: return XF86XK_PowerOff;
    case 7: return XF86XK_AudioMute;
    case 14: return XF86XK_Eject;
    case 16: return XF86XK_AudioPlay;
    case 17: return XF86XK_AudioNext;
    case 18: return XF86XK_AudioPrev;
    case 19: return XF86XK_AudioForward;
    case 20: return XF86XK_AudioRewind;
    case 21: return XF86XK_KbdBrightnessUp;
    case 22: return XF86XK_KbdBrightnessDown;
    case 23: return XF86XK_KbdLightOnOff;
    default: return std::nullopt;
  }
}

}  // namespace tavrel::X11KeyCodes
