#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// Every fault the codec and the framers find in received bytes.
struct TavrelProtocolError {
  enum class Kind : std::uint8_t {
    unsupportedMessageType,  // value: the type byte
    frameTooLarge,           // value: the announced length
    insufficientData,
    invalidMessageType,  // a payload holds a value its layout refuses
    invalidString,       // a string field is not valid UTF-8
    invalidPointerPhase,
  };

  Kind kind = Kind::insufficientData;
  std::int64_t value = 0;

  static constexpr TavrelProtocolError unsupportedMessageType(std::uint8_t typeByte) {
    return {Kind::unsupportedMessageType, typeByte};
  }
  static constexpr TavrelProtocolError frameTooLarge(std::int64_t announced) {
    return {Kind::frameTooLarge, announced};
  }
  static constexpr TavrelProtocolError insufficientData() { return {Kind::insufficientData, 0}; }
  static constexpr TavrelProtocolError invalidMessageType() { return {Kind::invalidMessageType, 0}; }
  static constexpr TavrelProtocolError invalidString() { return {Kind::invalidString, 0}; }
  static constexpr TavrelProtocolError invalidPointerPhase() { return {Kind::invalidPointerPhase, 0}; }

  // "unsupportedMessageType(41)", "insufficientData": for log lines such as a dropped client.
  std::string description() const;

  bool operator==(const TavrelProtocolError&) const = default;
};

}  // namespace tavrel
