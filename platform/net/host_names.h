#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The names this machine goes by, for the name the host shows and advertises.

// The machine's pretty name (PRETTY_HOSTNAME in /etc/machine-info, as hostnamectl sets it,
// e.g. "Anna's Laptop"); nullopt when the file or the key is missing or the value is empty.
std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The pretty name that systemd-hostnamed serves on the system bus (org.freedesktop.hostname1,
// PrettyHostname), or on the bus at `busAddress` when it is not empty; nullopt when no
// hostnamed answers within a second or the name is empty.
std::optional<std::string> hostnamedPrettyHostName(const std::string& busAddress = {});

// The kernel's host name (gethostname); nullopt when it is empty.
std::optional<std::string> systemHostName();

// The value of `key` in machine-info text: shell-style assignments, one a line, values bare
// or in single or double quotes with backslash escapes; comment lines start with # or ;.
std::optional<std::string> machineInfoValue(std::string_view content, std::string_view key);

}  // namespace tavrel
