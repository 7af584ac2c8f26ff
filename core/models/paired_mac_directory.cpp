#include "core/models/paired_mac_directory.h"

#include "core/logging/tavrel_log_sink.h"
#include "core/models/stored_list_decoding.h"
#include "core/models/tavrel_shared_container.h"

namespace tavrel {

std::expected<ProvenDirectPath, JsonDecodeError> JsonCoding<ProvenDirectPath>::decode(const nlohmann::json& value) {
  JsonFields fields(value);
  ProvenDirectPath path{fields.required<std::string>("address"), fields.required<double>("provenAt")};
  return fields.finish(std::move(path));
}

nlohmann::ordered_json JsonCoding<ProvenDirectPath>::encode(const ProvenDirectPath& path) {
  return JsonObjectWriter().put("address", path.address).put("provenAt", path.provenAt).take();
}

std::expected<PairedMacRecord, JsonDecodeError> JsonCoding<PairedMacRecord>::decode(const nlohmann::json& value) {
  JsonFields fields(value);
  PairedMacRecord record;
  record.endpointID = fields.required<std::string>("endpointID");
  record.displayName = fields.required<std::string>("displayName");
  record.addedAt = fields.required<double>("addedAt");
  record.lastConnectedAt = fields.optional<double>("lastConnectedAt");
  record.relayURL = fields.optional<std::string>("relayURL");
  record.directPaths = fields.optional<std::vector<ProvenDirectPath>>("directPaths");
  record.prefersCurtain = fields.optional<bool>("prefersCurtain");
  record.prefersMute = fields.optional<bool>("prefersMute");
  record.hasSeenAudioDisclosure = fields.optional<bool>("hasSeenAudioDisclosure");
  record.hostKind = fields.decodeIfPresent<HostMacKind>("hostKind");
  record.hostKindAutomatic = fields.optional<bool>("hostKindAutomatic");
  return fields.finish(std::move(record));
}

nlohmann::ordered_json JsonCoding<PairedMacRecord>::encode(const PairedMacRecord& record) {
  return JsonObjectWriter()
      .put("endpointID", record.endpointID)
      .put("displayName", record.displayName)
      .put("addedAt", record.addedAt)
      .putIfPresent("lastConnectedAt", record.lastConnectedAt)
      .putIfPresent("relayURL", record.relayURL)
      .putIfPresent("directPaths", record.directPaths)
      .putIfPresent("prefersCurtain", record.prefersCurtain)
      .putIfPresent("prefersMute", record.prefersMute)
      .putIfPresent("hasSeenAudioDisclosure", record.hasSeenAudioDisclosure)
      .putRawValueIfPresent("hostKind", record.hostKind)
      .putIfPresent("hostKindAutomatic", record.hostKindAutomatic)
      .take();
}

std::vector<PairedMacRecord> PairedMacDirectory::load() {
  auto defaults = TavrelSharedContainer::defaults();
  auto data = defaults->dataValue(defaultsKey);
  if (!data) return {};
  return StoredListDecoding::decode<PairedMacRecord>(*data, defaultsKey, *defaults);
}

void PairedMacDirectory::save(const std::vector<PairedMacRecord>& records) {
  auto text = encodeJsonValue(records);
  if (!text) {
    TavrelLogSink::emit("Tavrel: PairedMacDirectory save failed — %@", text.error().description);
    return;
  }
  auto defaults = TavrelSharedContainer::defaults();
  if (auto stored = defaults->setData(defaultsKey, asBytes(*text)); !stored) {
    TavrelLogSink::emit("Tavrel: PairedMacDirectory save failed — %@", stored.error().description());
  }
}

void PairedMacDirectory::migrateFromStandardIfNeeded() {
  if (!TavrelSharedContainer::isAvailable()) return;
  UserDefaults group(UserDefaults::kGroupSuite);
  if (group.boolValue(migratedFlagKey) == true) return;
  if (!group.dataValue(defaultsKey)) {
    UserDefaults standard(UserDefaults::kStandardSuite);
    if (auto data = standard.dataValue(defaultsKey)) {
      // Without the copy the flag must not be set, or the list would never move.
      if (!group.setData(defaultsKey, *data)) return;
      TavrelLogSink::emit("Tavrel: PairedMacDirectory migrated %d bytes to the app group", data->size());
    }
  }
  (void)group.setBool(migratedFlagKey, true);
}

}  // namespace tavrel
