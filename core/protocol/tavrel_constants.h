#pragma once

#include <cstdint>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/uuid.h"
#include "core/models/geometry.h"
#include "core/protocol/link_labels.h"

namespace tavrel {

// The system's named values, shared by the host, its camera extension and the companion
// client. Durations are seconds, distances points, speeds points per second; byte counts
// and counts are signed unless their type says otherwise. Some values describe only the
// companion client's behaviour and are carried here so both sides share one table.
struct TavrelConstants {
  // The Bonjour service type of the host's LAN listener.
  static constexpr std::string_view bonjourServiceType = "_tavrel._tcp";
  // Meant wherever a transfer identifier is required but no transfer applies.
  static constexpr Uuid noTransferID{};
  // Base URL of the push relay that takes sealed notifications (the sender appends "push";
  // TAVREL_PUSH_URL overrides it).
  static constexpr std::string_view notificationForwarderURL = "https://push.tavrel.invalid/";

  // Wire protocol and LAN link.
  static constexpr std::uint8_t udpVideoMarker = 255;
  static constexpr std::uint8_t udpBackdropMarker = 254;
  static constexpr std::uint8_t udpAudioMarker = 253;
  static constexpr std::uint8_t udpMicMarker = 252;
  static constexpr std::uint8_t udpCameraMarker = 251;
  static constexpr std::uint8_t udpOpenMarker = 250;
  static constexpr std::uint8_t udpDeskVideoMarker = 249;
  static constexpr std::uint8_t udpDeskBackdropMarker = 248;
  static constexpr std::int64_t udpFragmentPayloadCapacity = 1452;
  static constexpr std::int64_t lanReplayWindow = 1024;
  static constexpr std::int64_t maxTCPFrameBytes = 16'777'216;
  static constexpr std::int64_t lanTrustNonceLength = 32;
  static constexpr double lanHandshakeTimeout = 10.0;
  static constexpr std::int64_t maxInFlightLANVideoFrames = 6;
  static constexpr std::int64_t keyframeInFlightReserve = 3;
  static constexpr double lanVideoInFlightStaleTimeout = 1.0;
  static constexpr std::int64_t maxSimultaneousClients = 9'223'372'036'854'775'807;

  // Connection, discovery and reconnection.
  static constexpr double connectionPingInterval = 2.0;
  static constexpr double connectionPingTimeout = 6.0;
  static constexpr double reconnectInitialDelay = 0.5;
  static constexpr double reconnectFirstRetryDelay = 0.15;
  static constexpr double reconnectMaxDelay = 5.0;
  static constexpr double resumeReconnectGrace = 3.0;
  static constexpr double lanResumeWindow = 20.0;
  static constexpr double sessionReadyTimeout = 55.0;
  static constexpr double sessionWithoutPictureWindow = 5.0;
  static constexpr double hostStopCloseGrace = 2.0;
  static constexpr double lanDialTimeout = 10.0;
  static constexpr double lanWakeDialTimeout = 25.0;
  static constexpr double lanWakeHintDelay = 2.5;
  static constexpr double hostWakePromotionThrottle = 5.0;
  static constexpr double bonjourBrowseSettleWindow = 1.5;
  static constexpr double bonjourDiscoveryGiveUp = 8.0;
  static constexpr std::int64_t bonjourBrowseRearmMaxAttempts = 6;
  static constexpr double nearbyDiscoveryPatience = 10.0;
  static constexpr double reachabilityRelayPingTimeout = 6.0;
  static constexpr double reachabilityDiscoveryWaitCap = 4.0;
  static constexpr double relayIndicatorSettle = 5.0;

  // Pairing.
  static constexpr double pairingArmWindow = 180.0;
  static constexpr double pairingSASTimeout = 90.0;
  static constexpr std::int64_t nearbyHandoffMaxAttempts = 4;
  static constexpr double nearbyHandoffRetryDelay = 0.5;

  // Pictures, stills and key frames.
  static constexpr std::int32_t targetFrameRate = 60;
  static constexpr std::int64_t backdropMaxEdgePixels = 2560;
  static constexpr double backdropStillQuality = 0.7;
  static constexpr double backdropNavigateMinRefreshInterval = 2.0;
  static constexpr std::int64_t peepCacheMaxEdgePixels = 720;
  static constexpr double peepCacheStillQuality = 0.72;
  static constexpr std::int64_t displayStillMaxEdgePixels = 320;
  static constexpr std::int64_t deskTransitionStillMaxEdge = 512;
  static constexpr double deskTransitionBlurRadius = 28.0;
  static constexpr double deskTransitionFailsafe = 4.0;
  static constexpr std::int64_t liveTextStillMaxEdge = 3072;
  static constexpr double staleDeskPictureDeadline = 6.0;
  static constexpr double pictureStallFrostDelay = 1.0;
  static constexpr double pictureStallSilenceDelay = 3.0;
  static constexpr double hostKeyframeCoalesceWindow = 0.25;
  static constexpr double hostKeyframeUnresolvedBackstop = 15.0;
  static constexpr double hostKeyframeDeliveredCover = 2.0;
  static constexpr double dataSaverPacingRelaxFraction = 0.8;
  static constexpr double dataSaverPacingResumeFraction = 0.95;

  // Displays, desks, sleep and wake.
  static constexpr double hostDisplaySleepAnnounceGrace = 1.5;
  static constexpr double hostUnlockDisplayWakeSettle = 0.6;
  static constexpr double hostUnlockSettleTimeout = 8.0;
  static constexpr double displayRemoveOnCloseWindow = 3.0;
  static constexpr double captureReleaseHintDuration = 4.0;
  static constexpr double deskHintDuration = 4.0;
  static constexpr double deskHintStateOnlyDuration = 2.0;
  static constexpr std::int64_t deskHintLearnedAfterUses = 3;
  static constexpr double firstDeskTourDelay = 1.5;

  // Viewport and viewer chrome.
  static constexpr double overscanPerSide = 0.0;
  static constexpr double navigatingOverscanScale = 1.5;
  static constexpr double recenterMarginFraction = 0.25;
  static constexpr double panCoastStopSpeed = 40.0;
  static constexpr double panOvershootFraction = 0.2;
  static constexpr double inputOutsideDisplayMargin = 44.0;
  static constexpr double viewportSettleDwell = 0.15;
  static constexpr double viewportMinZoomFraction = 1.0 / 3.0;
  static constexpr double viewportMaxDisplayFraction = 1.0;
  static constexpr double chromeIdleHideDelay = 10.0;
  static constexpr double chromePointerRevealBand = 2.0;
  static constexpr double chromePointerRevealDuration = 4.0;
  static constexpr double canvasFastScrollEnterSpeed = 2400.0;
  static constexpr double canvasFastScrollExitSpeed = 1200.0;
  static constexpr double cursorLocatePulseDuration = 0.9;

  // Touch, trackpad and scroll gestures.
  static constexpr double trackpadTapSlop = 12.0;
  static constexpr double trackpadTapMaxDuration = 0.25;
  static constexpr double trackpadDragTapWindow = 0.3;
  static constexpr std::int64_t trackpadStuckTapCount = 2;
  static constexpr double trackpadCommitSlop = 10.0;
  static constexpr double trackpadJitterWindow = 0.25;
  static constexpr double trackpadSettledSlop = 4.0;
  static constexpr double trackpadSpeedSmoothing = 0.012;
  static constexpr double hardwareTrackpadSlowGain = 2.1;
  static constexpr double hardwareTrackpadSlowSpeed = 110.0;
  static constexpr double hardwareTrackpadUnitySpeed = 320.0;
  static constexpr double hardwareWheelSlowSpeed = 70.0;
  static constexpr double hardwareWheelFastSpeed = 1200.0;
  static constexpr double hardwareWheelMinGain = 3.0;
  static constexpr double hardwareWheelMaxGain = 4.0;
  static constexpr double scrollCoastDecayPerMs = 0.998;
  static constexpr double scrollCoastMinSpeed = 12.0;
  static constexpr double scrollCoastMinLaunchSpeed = 70.0;
  static constexpr double scrollCoastMaxLaunchSpeed = 6000.0;
  static constexpr double scrollCoastStaleGap = 0.25;
  static constexpr double scrollCoastMaxStep = 1.0 / 30.0;
  static constexpr double scrollLiftSmoothing = 0.6;
  static constexpr double scrollLiftMaxSampleGap = 0.25;
  static constexpr double holdScrollArmDuration = 0.28;
  static constexpr double holdDragArmDuration = 0.65;
  static constexpr double trackpadThreeFingerSwipeDistance = 60.0;
  static constexpr double multiTapChainWindow = 0.5;
  static constexpr double multiTapChainRadius = 44.0;
  static constexpr double spaceEdgeSwipeDistance = 44.0;
  static constexpr double spaceEdgeSwipePinStrip = 16.0;
  static constexpr double spaceEdgeSwipePinReleaseTravel = 12.0;

  // Dictation.
  static constexpr double dictationShortcutHoldDelay = 0.3;
  static constexpr double dictationNothingHeardNudge = 8.0;
  static constexpr double dictationDoneNudge = 4.0;
  static constexpr float dictationVoiceLevel = 0.4f;
  static constexpr double dictationPastedNoticeDuration = 2.5;
  static constexpr double dictationNoFieldNoticeDuration = 7.0;

  // Files.
  static constexpr std::int64_t fileChunkBytesLAN = 16'384;
  static constexpr std::int64_t fileChunkBytesLANLane = 65'536;
  static constexpr std::int64_t fileChunkBytesP2P = 262'144;
  static constexpr std::int64_t fileControlUnacknowledgedBytesCap = 65'536;
  static constexpr std::int64_t fileLaneUnacknowledgedBytesCap = 262'144;
  static constexpr std::uint64_t fileSendUnacknowledgedWindow = 1'048'576;
  static constexpr std::uint64_t fileStatusProgressBytes = 131'072;
  static constexpr double fileStatusProgressInterval = 0.5;
  static constexpr double fileLaneGrantLifetime = 10.0;
  static constexpr double fileLaneHelloTimeout = 5.0;
  static constexpr std::int64_t fileLaneMaxPendingConnections = 4;
  static constexpr std::int64_t fileLaneHelloMaxBytes = 256;
  static constexpr std::int64_t fileLaneMaxFrameBytes = 1'048'576;
  static constexpr double fileLaneReadyWait = 3.0;
  static constexpr double fileLaneRetryInitialDelay = 1.0;
  static constexpr double fileLaneRetryMaxDelay = 30.0;
  static constexpr double fileOfferTimeout = 8.0;
  static constexpr double fileTransferStallTimeout = 30.0;
  static constexpr double fileCompletionTimeout = 30.0;
  static constexpr std::int64_t fileNameMaxUTF8Bytes = 255;

  // Text, clipboard and names.
  static constexpr std::int64_t maxTypeTextBytes = 4096;
  static constexpr std::int64_t maxPasteTextBytes = 8'388'608;
  static constexpr std::int64_t clipboardLaneThresholdBytes = 16'384;
  static constexpr std::int64_t clipboardMirrorMaxUTF8Bytes = 262'144;
  static constexpr double selectionCopyTimeout = 1.5;
  static constexpr std::int64_t maxHostDisplayNameUTF8Bytes = 63;

  // Session logs, diagnostics and stalls.
  static constexpr std::int64_t maxRetainedSessionLogs = 5;
  static constexpr double debugHostSessionLogRetention = 604800.0;
  static constexpr double sessionLogLeadIn = 60.0;
  static constexpr double sessionLogCheckpointInterval = 120.0;
  static constexpr double sessionLogSystemWalkDutyCycle = 0.1;
  static constexpr std::int64_t sessionLogSystemBudget = 16'777'216;
  static constexpr double sessionLogTeeFlushDelay = 1.0;
  static constexpr double sessionLogStoreSettle = 2.0;
  static constexpr double sessionLogReportWalkWait = 10.0;
  static constexpr double sessionLogSpanLinger = 30.0;
  static constexpr std::int64_t runLogSegmentBytes = 4'194'304;
  static constexpr std::int64_t maxRunLogSegments = 16;
  static constexpr std::int64_t runLogExportMaxBytes = 4'194'304;
  static constexpr double logStreamAttachDelay = 2.0;
  static constexpr double logStreamRestartDelay = 1.0;
  static constexpr std::int64_t logStreamMaxDeaths = 3;
  static constexpr double logStreamDeathWindow = 600.0;
  static constexpr double clientSessionLogRequestDelay = 15.0;
  static constexpr std::int64_t maxRetainedClientSessionLogs = 10;
  static constexpr std::uint64_t clientSessionLogMaxBytes = 268'435'456;
  static constexpr double hostDiagnosticsLogTimeout = 20.0;
  static constexpr double hostDiagnosticsLogFirstByteTimeout = 120.0;
  static constexpr double hostStallThreshold = 1.5;
  static constexpr double hostStallWatchTick = 0.1;
  static constexpr double hostStallRecaptureInterval = 4.0;
  static constexpr std::int64_t hostStallMaxCaptures = 4;
  static constexpr std::int64_t maxRetainedStallReports = 20;
  static constexpr double reportSlowHintAfter = 6.0;
  static constexpr std::int64_t supportAttachmentByteBudget = 12'582'912;
  static constexpr double linkProbeInterval = 1.0 / 30.0;
  static constexpr std::int64_t linkProbeChartSamples = 300;

  // Audio.
  static constexpr std::uint32_t audioSampleRate = 48'000;
  static constexpr std::uint32_t audioFramesPerPacket = 480;
  static constexpr std::int64_t audioPacketsPerBundle = 2;
  static constexpr double audioBundleMillisDefault = 20.0;
  static constexpr std::int64_t audioStandardBitrate = 128'000;
  static constexpr std::int64_t audioReducedBitrate = 32'000;
  static constexpr std::int64_t audioTargetBufferMillis = 60;
  static constexpr std::int64_t audioMaxBufferMillis = 200;
  static constexpr std::int64_t audioTargetBufferCeilingMillis = 300;
  static constexpr std::int64_t audioBufferHeadroomMillis = 100;
  static constexpr std::int64_t audioLatenessWindowBundles = 500;
  static constexpr double audioLatenessQuantile = 0.995;
  static constexpr double audioLatenessRestartGapSeconds = 1.0;
  static constexpr std::int64_t audioRingLeadMillis = 40;
  static constexpr double audioSilenceSuspicionWindow = 60.0;

  // Camera.
  static constexpr std::int32_t cameraFrameRate = 30;
  static constexpr double cameraKeyframeInterval = 2.0;
  static constexpr double cameraKeyframeRequestMinInterval = 0.25;
  static constexpr double cameraSinkStarvationTimeout = 2.5;
  static constexpr double cameraFreezeHoldTimeout = 60.0;
  static constexpr std::int64_t cameraSinkWedgeWindows = 2;
  static constexpr double cameraSinkReopenCooldown = 5.0;
  static constexpr std::int64_t cameraSinkMaxReopenAttempts = 5;

  // Local presence and notifications.
  static constexpr double hostMuteLocalActivityTravel = 60.0;
  static constexpr double hostNotificationPresenceWindow = 30.0;
  static constexpr double hostNotificationMaxAge = 120.0;
  static constexpr double hostNotificationDuplicateWindow = 120.0;
  static constexpr double hostNotificationDatabaseSettle = 0.3;
  static constexpr double hostNotificationDatabaseBackstop = 20.0;
  static constexpr double notificationTapFocusWindow = 60.0;
  static constexpr double hostNotificationFocusParkAbsence = 90.0;
  static constexpr double hostNotificationFocusParkSettle = 5.0;
  static constexpr double hostNotificationFocusParkPoll = 15.0;
  static constexpr double hostNotificationFocusParkWatch = 2.0;

  // Apps, cursor and menus.
  static constexpr std::int64_t hostAppIconPixels = 128;
  static constexpr std::int64_t maxAppIconBytes = 524'288;
  static constexpr std::int64_t hostDockAppsLimit = 24;
  static constexpr std::int64_t hostRecentAppsLimit = 8;
  static constexpr std::int64_t phoneRecentAppsLimit = 4;
  static constexpr std::int64_t maxInstalledApps = 4000;
  static constexpr double appWindowsFrontmostWait = 2.0;
  static constexpr std::int64_t maxCursorShapeBytes = 262'144;
  static constexpr double maxCursorShapePoints = 256.0;
  static constexpr double localCursorMinimumGlassHeight = 22.0;
  static constexpr double localCursorAnswerTimeout = 1.0;
  static constexpr double localCursorIdleHideDelay = 3.0;
  static constexpr std::int64_t maxMenuBarItems = 4000;
  static constexpr std::int64_t maxMenuBarDepth = 8;
  static constexpr double hostMenuBarReadBudget = 2.5;
  static constexpr float hostMenuAXTimeout = 0.5f;
  static constexpr double menuBarRequestTimeout = 8.0;
  static constexpr double contextMenuArmWindow = 1.5;
  static constexpr double hostContextMenuReadBudget = 1.0;

  // The label that opens the bytes a trusted device signs to prove LAN trust; it lives with
  // every other link label in link_labels.h.
  static constexpr std::string_view lanTrustLabel = LinkLabels::lanTrust;

  // The bytes a trusted device signs for the nonce of the host's LAN hello: the LAN-trust
  // label, then the nonce as given (any length).
  static Bytes lanTrustMessage(ByteView nonce);

  // Whether a pointer lies in the band along the top, left or right edge of the viewer's
  // window that reveals its controls; the bottom edge does not.
  static bool chromePointerIsAtRevealEdge(Point point, Size windowSize);

  TavrelConstants() = delete;
};

}  // namespace tavrel
