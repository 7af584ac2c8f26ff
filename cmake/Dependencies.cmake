# Every outside library the build uses, found once here. Debian 12 packages are listed in
# scripts/install-deps.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The pairing code drawn as a QR code in the host's terminal and its Add a Device window.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# X11: displays through RandR, capture through XShm, XDamage and XFixes, the displays'
# blanking through the screen-saver extension; the capture outlines drawn with Xft.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xrandr xdamage xfixes xscrnsaver xft xrender)
# Input injection on X11: XTEST, XInput2, XKB through xkbcommon.
pkg_check_modules(X11INPUT REQUIRED IMPORTED_TARGET x11 xtst xi xkbcommon xkbcommon-x11 xcb)
# Still pictures: PNG for cursor images, JPEG for backdrop stills. Their headers sit in the
# compiler's own include folder (png.h, turbojpeg.h), so only the libraries are named: no include
# flag changes the compile of any other file.
find_library(PNG_LIBRARY png16 REQUIRED)
find_library(TURBOJPEG_LIBRARY turbojpeg REQUIRED)
add_library(tavrel_imaging INTERFACE)
target_link_libraries(tavrel_imaging INTERFACE ${PNG_LIBRARY} ${TURBOJPEG_LIBRARY})
# QUIC for the peer-to-peer backend: ngtcp2 with its GnuTLS crypto helper.
pkg_check_modules(QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
# AES-GCM for the links' sealing where the processor has AES-NI (amd64 only; without it the
# crypto kit uses OpenSSL alone).
find_path(IPSEC_MB_INCLUDE_DIR intel-ipsec-mb.h)
find_library(IPSEC_MB_LIBRARY IPSec_MB)
# Only the benchmarks use it, as the limit our LZFSE codec is measured against.
pkg_check_modules(LZ4 IMPORTED_TARGET liblz4)

# Standalone asio is header-only. It picks its allocator by whether a standard header was
# included before it, so two files could get different versions of the same inline function
# (an ODR violation AddressSanitizer reports as an alloc/dealloc mismatch); fix the choice.
add_library(tavrel_asio INTERFACE)
target_compile_definitions(tavrel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(tavrel_asio INTERFACE Threads::Threads)
# The computer's sound: PipeWire. Its flags are given to its one source alone (platform/audio), so
# that no other compile changes.
pkg_check_modules(PIPEWIRE REQUIRED libpipewire-0.3)
# The virtual camera's placeholder text.
pkg_check_modules(FONTS REQUIRED IMPORTED_TARGET freetype2 fontconfig)
