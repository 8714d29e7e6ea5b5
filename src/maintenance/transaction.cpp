/*
 * Reads and writes transaction.json and works out the three directory paths of a switch from a
 * Transaction. The record description is built once and shared by the serializer and the
 * deserializer. The live path comes from the instance id saved in `before`, and both side
 * directories are named by the transaction's own id.
 */
#include "maintenance/transaction.hpp"

#include "config/storage.hpp"

namespace sarovel::maintenance {

const json::Record<Transaction>& describe(std::type_identity<Transaction>) {
  // `before` goes through the instance record's own reader and writer, so the record inside
  // transaction.json is exactly the one state.json holds.
  static const json::Record<Transaction> record{
      "struct Transaction",
      {json::field<&Transaction::id>("id"),
       json::Field<Transaction>{
           "before", [](json::Reader& r, Transaction& t) { t.before = config::deserialize_instance(r); },
           [](json::Writer& w, const Transaction& t) { config::serialize_instance(w, t.before); }, true}}};
  return record;
}

std::string serialize_transaction(const Transaction& transaction) {
  return json::write_document(transaction);
}

Transaction deserialize_transaction(std::string_view text) { return json::read_document<Transaction>(text); }

DataSwitchPaths data_switch_paths(const fs::path& data_dir, const Transaction& transaction) {
  const fs::path instances = data_dir / config::INSTANCES_DIR;
  const std::string id = transaction.id.to_string();
  // Only the live path uses the instance id. Each switch has a fresh transaction id, so the side
  // directories of two switches of the same instance never share a name.
  return DataSwitchPaths{config::instance_dir(data_dir, transaction.before.id),
                         instances / (std::string(PREVIOUS_DIR_PREFIX) + id),
                         instances / (std::string(RESTORE_DIR_PREFIX) + id)};
}

}  // namespace sarovel::maintenance
