// An in-memory HKEY_LOCAL_MACHINE for the DNS policy tests, with failures on demand and a record
// of every call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/registry.hpp"

namespace kolva::testing {

// Every method records a call string before it checks its injected error, so calls lists failed
// attempts as well as successful ones. The registry and every key it hands out append to the same
// calls vector.
class FakeRegistry final : public Registry {
 public:
  // Paths that open_local_machine_key can find. create_local_machine_key adds to this set, and
  // nothing here removes from it.
  std::set<std::string> keys;
  std::map<std::string, std::map<std::string, RegistryValue>> values;  // by key path, then name
  // While one of these is set, every call of that kind fails with that code, until the test clears
  // it.
  std::optional<std::uint32_t> open_error, create_error, query_error, set_error, delete_error;
  std::vector<std::string> calls;

  std::expected<std::unique_ptr<RegistryKey>, std::uint32_t> open_local_machine_key(
      std::string_view path, std::uint32_t access) override {
    calls.push_back("open " + std::string(path) + " " + hex(access));
    if (open_error) return std::unexpected(*open_error);
    if (!keys.contains(std::string(path))) return std::unexpected(2u);  // ERROR_FILE_NOT_FOUND
    return std::make_unique<Key>(*this, std::string(path));
  }

  std::expected<std::unique_ptr<RegistryKey>, std::uint32_t> create_local_machine_key(
      std::string_view path, std::uint32_t access) override {
    calls.push_back("create " + std::string(path) + " " + hex(access));
    if (create_error) return std::unexpected(*create_error);
    // Creating a key that already exists still succeeds, because inserting a duplicate into a set
    // changes nothing.
    keys.insert(std::string(path));
    return std::make_unique<Key>(*this, std::string(path));
  }

  std::optional<RegistryValue> value(const std::string& key, const std::string& name) const {
    auto k = values.find(key);
    if (k == values.end()) return std::nullopt;
    auto v = k->second.find(name);
    if (v == k->second.end()) return std::nullopt;
    return v->second;
  }

  // The number of Key objects alive: each constructor raises it and each destructor lowers it, so
  // a test can check that every opened key was released.
  int open_keys = 0;

 private:
  static std::string hex(std::uint32_t n) {
    char buffer[16];
    // Uppercase hex with a 0x prefix, so an access of 255 is written as "0xFF".
    std::snprintf(buffer, sizeof buffer, "0x%X", n);
    return buffer;
  }

  class Key final : public RegistryKey {
   public:
    Key(FakeRegistry& owner, std::string path) : owner_(owner), path_(std::move(path)) { ++owner_.open_keys; }
    // A close is recorded as a bare "close" without the path, so a test can only match it by its
    // place in calls.
    ~Key() override {
      --owner_.open_keys;
      owner_.calls.push_back("close");
    }
    std::expected<RegistryValue, std::uint32_t> query_value(std::string_view name) override {
      owner_.calls.push_back("query " + std::string(name));
      if (owner_.query_error) return std::unexpected(*owner_.query_error);
      auto v = owner_.value(path_, std::string(name));
      if (!v) return std::unexpected(2u);
      return *v;
    }
    std::expected<void, std::uint32_t> set_dword(std::string_view name, std::uint32_t n) override {
      owner_.calls.push_back("set " + std::string(name) + " " + std::to_string(n));
      if (owner_.set_error) return std::unexpected(*owner_.set_error);
      // The DWORD is stored as four little-endian bytes, so 0x01020304 is kept as 04 03 02 01.
      owner_.values[path_][std::string(name)] =
          RegistryValue{registry_type::kDword,
                        {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
      return {};
    }
    std::expected<void, std::uint32_t> delete_value(std::string_view name) override {
      owner_.calls.push_back("delete " + std::string(name));
      if (owner_.delete_error) return std::unexpected(*owner_.delete_error);
      // operator[] creates an empty value map for a key that had no values. Deleting from such a
      // key therefore leaves an empty entry in values and still fails with 2.
      if (owner_.values[path_].erase(std::string(name)) == 0) return std::unexpected(2u);
      return {};
    }

   private:
    FakeRegistry& owner_;
    std::string path_;
  };
};

}  // namespace kolva::testing
