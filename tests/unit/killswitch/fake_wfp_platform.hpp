// An in-memory filtering engine for the kill switch's tests: sessions with transactions, the
// filters each session added, enumeration in batches, and faults on the Nth call of a function.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "killswitch/wfp_ctrl.hpp"

namespace kolva::testing {

// Tests set the public fields before a run and read the recorded ones after it. Nearly every
// platform call first goes through `fault`, which logs its name and may return an injected status
// before the call changes any state.
class FakeWfpPlatform final : public WfpPlatform {
 public:
  struct LiveFilter {
    std::uint64_t id;
    WfpHandle session;
    WfpFilter filter;
  };

  // --- set-up ---
  std::map<std::string, std::uint64_t, std::less<>> adapters;  // alias -> LUID
  // Only lookups of a known alias count toward this, because the `||` skips the counter when the
  // alias is missing. With 2, the first two lookups of a known alias return `lookup_status` and
  // the third succeeds.
  int adapter_appears_after = 0;                               // failed lookups before a match
  std::uint32_t lookup_status = 1168;                          // ERROR_NOT_FOUND
  WfpHandle next_engine = 0x1000;
  // With this set, repeated opens reuse one handle, and each open replaces that handle's session,
  // dropping its pending work.
  std::optional<WfpHandle> fixed_engine;  // every open gives this handle
  bool close_throws = false;

  // The `nth` call (counted from 1) of `function` answers `status`.
  void fail(const std::string& function, int nth, std::uint32_t status) { faults_[{function, nth}] = status; }
  // Checked before the per-call faults in `fault`, so it overrides any `fail` set for the same
  // function.
  void fail_always(const std::string& function, std::uint32_t status) { always_[function] = status; }

  // Filters of the provider left by an earlier process, and its objects.
  void add_leftover_filters(int count) {
    // Leftover objects have no owner and their filters have session 0, so closing a dynamic
    // session never removes them. Only explicit deletes do.
    provider_exists = sublayer_exists = true;
    provider_owner_ = sublayer_owner_ = std::nullopt;
    for (int i = 0; i < count; ++i)
      filters.push_back(
          {next_filter_id_++, 0, WfpFilter{.name = "leftover", .provider_key = KILLSWITCH_PROVIDER_KEY}});
  }

  // --- what happened ---
  std::vector<std::string> calls;  // function names in call order
  std::vector<std::uint64_t> luid_values_passed;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<bool> opened_dynamic;
  std::vector<WfpHandle> closed;
  std::set<WfpHandle> open_engines;
  std::vector<LiveFilter> filters;  // committed and in force
  std::vector<WfpFilter> added;     // every filter passed to filter_add, in order
  std::vector<std::uint64_t> deleted_ids;
  std::vector<std::uint32_t> enum_requests;
  int batches_given = 0;
  int batches_freed = 0;
  bool provider_exists = false;
  bool sublayer_exists = false;

  // `fault` calls this after logging the name, so the count is the 1-based number of the current
  // call.
  int count(const std::string& function) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), function));
  }
  std::vector<std::string> names_in_force() const {
    std::vector<std::string> out;
    for (const auto& f : filters)
      out.push_back(f.filter.name);
    return out;
  }

  // --- the platform ---
  std::uint32_t convert_interface_alias_to_luid(std::string_view alias, std::uint64_t& luid) override {
    // Logs the value the caller passed in, before any change, so tests can check how the caller
    // set it up.
    luid_values_passed.push_back(luid);
    if (auto s = fault("convert_interface_alias_to_luid")) return *s;
    luid = 0xBADBADBAD;  // the platform may leave anything behind on failure
    auto it = adapters.find(alias);
    if (it == adapters.end() || lookups_failed_++ < adapter_appears_after) return lookup_status;
    luid = it->second;
    return 0;
  }
  // Does not go through `fault`, so it cannot be made to fail. It still appears in `calls`.
  void sleep_for(std::chrono::milliseconds d) override {
    calls.push_back("sleep_for");
    sleeps.push_back(d);
  }
  // The mode is logged even when an injected fault stops the open.
  std::uint32_t engine_open(bool dynamic, WfpHandle& engine) override {
    opened_dynamic.push_back(dynamic);
    if (auto s = fault("engine_open")) return *s;
    engine = fixed_engine ? *fixed_engine : next_engine++;
    open_engines.insert(engine);
    sessions_[engine] = Session{dynamic};
    return 0;
  }
  // The handle is logged before the throw or fault. If either happens, the engine stays open with
  // its session intact. A successful close of a dynamic session also removes its committed filters
  // and any provider or sublayer it committed. A static session leaves them in force.
  std::uint32_t engine_close(WfpHandle engine) override {
    closed.push_back(engine);
    if (close_throws) throw std::runtime_error("engine close failed");
    if (auto s = fault("engine_close")) return *s;
    open_engines.erase(engine);
    auto it = sessions_.find(engine);
    if (it != sessions_.end() && it->second.dynamic) {
      std::erase_if(filters, [&](const LiveFilter& f) { return f.session == engine; });
      if (provider_owner_ == engine) provider_exists = false;
      if (sublayer_owner_ == engine) sublayer_exists = false;
    }
    sessions_.erase(engine);
    return 0;
  }
  std::uint32_t transaction_begin(WfpHandle engine) override {
    if (auto s = fault("transaction_begin")) return *s;
    session(engine).in_transaction = true;
    return 0;
  }
  // Commit moves the pending filters into force and makes this engine the owner of a pending
  // provider or sublayer. It then resets the session but keeps its mode.
  std::uint32_t transaction_commit(WfpHandle engine) override {
    if (auto s = fault("transaction_commit")) return *s;
    Session& sn = session(engine);
    for (auto& f : sn.pending)
      filters.push_back(std::move(f));
    if (sn.pending_provider) provider_exists = true, provider_owner_ = engine;
    if (sn.pending_sublayer) sublayer_exists = true, sublayer_owner_ = engine;
    sn = Session{sn.dynamic};
    return 0;
  }
  // Abort drops everything pending. Ids already given to those filters are not reused.
  std::uint32_t transaction_abort(WfpHandle engine) override {
    if (auto s = fault("transaction_abort")) return *s;
    Session& sn = session(engine);
    sn = Session{sn.dynamic};
    return 0;
  }
  // The argument is kept even when a fault follows. `already_exists` is checked only against
  // committed state, so a second add inside the same uncommitted transaction still succeeds.
  std::uint32_t provider_add(WfpHandle engine, const WfpProvider& provider) override {
    provider_added = provider;
    if (auto s = fault("provider_add")) return *s;
    if (provider_exists) return wfp_status::already_exists;
    session(engine).pending_provider = true;
    return 0;
  }
  std::uint32_t sublayer_add(WfpHandle engine, const WfpSublayer& sublayer) override {
    sublayer_added = sublayer;
    if (auto s = fault("sublayer_add")) return *s;
    if (sublayer_exists) return wfp_status::already_exists;
    session(engine).pending_sublayer = true;
    return 0;
  }
  // The id is assigned here, at add time, so an aborted filter still uses up a number.
  std::uint32_t filter_add(WfpHandle engine, const WfpFilter& filter) override {
    added.push_back(filter);
    if (auto s = fault("filter_add")) return *s;
    session(engine).pending.push_back({next_filter_id_++, engine, filter});
    return 0;
  }
  // The ids are captured now, so later adds and deletes do not change this enumeration. A second
  // create replaces the snapshot and rewinds it.
  std::uint32_t filter_create_enum_handle(WfpHandle, const Guid& provider_key,
                                          WfpHandle& enum_handle) override {
    if (auto s = fault("filter_create_enum_handle")) return *s;
    enum_snapshot_.clear();
    for (const auto& f : filters)
      if (f.filter.provider_key == provider_key) enum_snapshot_.push_back(f.id);
    enum_position_ = 0;
    enum_handle = 0x7E57;
    enum_open_ = true;
    return 0;
  }
  // Each call returns `min(requested, remaining)` ids. Five leftovers read two at a time come back
  // as batches of 2, 2, 1, then 0. The empty positions are applied after the ids are taken, so an
  // emptied id is skipped for good.
  std::uint32_t filter_enum(WfpHandle, WfpHandle enum_handle, std::uint32_t requested,
                            WfpFilterBatch& batch) override {
    enum_requests.push_back(requested);
    if (auto s = fault("filter_enum")) return *s;
    if (enum_handle != 0x7E57 || !enum_open_) throw std::logic_error("enumeration handle not open");
    std::size_t n = std::min<std::size_t>(requested, enum_snapshot_.size() - enum_position_);
    batch.filter_ids.clear();
    for (std::size_t i = 0; i < n; ++i)
      batch.filter_ids.push_back(enum_snapshot_[enum_position_ + i]);
    enum_position_ += n;
    for (std::size_t at : empty_entries)
      if (at < batch.filter_ids.size()) batch.filter_ids[at] = std::nullopt;
    batch.memory = &batches_given;
    ++batches_given;
    return 0;
  }
  // Accepts only the pointer that `filter_enum` put in `batch.memory`. The call is logged but
  // cannot be failed.
  void free_memory(void* memory) override {
    calls.push_back("free_memory");
    if (memory != &batches_given) throw std::logic_error("freed memory that the engine did not give");
    ++batches_freed;
  }
  // The handle is marked closed before the fault check. A failed destroy still closes it, and
  // destroying it again throws.
  std::uint32_t filter_destroy_enum_handle(WfpHandle, WfpHandle enum_handle) override {
    if (enum_handle != 0x7E57 || !enum_open_) throw std::logic_error("enumeration handle not open");
    enum_open_ = false;
    if (auto s = fault("filter_destroy_enum_handle")) return *s;
    return 0;
  }
  // The id is logged even when faulted. An id no longer in force gives `filter_not_found`.
  std::uint32_t filter_delete_by_id(WfpHandle, std::uint64_t filter_id) override {
    deleted_ids.push_back(filter_id);
    if (auto s = fault("filter_delete_by_id")) return *s;
    auto before = filters.size();
    std::erase_if(filters, [&](const LiveFilter& f) { return f.id == filter_id; });
    return filters.size() == before ? wfp_status::filter_not_found : 0;
  }
  // Only the kill switch's own key can be found. Any other key is reported as not found.
  std::uint32_t sublayer_delete_by_key(WfpHandle, const Guid& key) override {
    if (auto s = fault("sublayer_delete_by_key")) return *s;
    if (key != KILLSWITCH_SUBLAYER_KEY || !sublayer_exists) return wfp_status::sublayer_not_found;
    sublayer_exists = false;
    return 0;
  }
  std::uint32_t provider_delete_by_key(WfpHandle, const Guid& key) override {
    if (auto s = fault("provider_delete_by_key")) return *s;
    if (key != KILLSWITCH_PROVIDER_KEY || !provider_exists) return wfp_status::provider_not_found;
    provider_exists = false;
    return 0;
  }

  // Each position applies to every batch, and positions past a batch's length are ignored.
  std::vector<std::size_t> empty_entries;  // positions in each batch handed out as empty
  std::optional<WfpProvider> provider_added;
  std::optional<WfpSublayer> sublayer_added;

 private:
  // The per-engine transaction state, which is reset as a whole on commit or abort.
  struct Session {
    bool dynamic = false;
    bool in_transaction = false;
    std::vector<LiveFilter> pending;
    bool pending_provider = false;
    bool pending_sublayer = false;
  };

  // Any transaction or add on a handle that was never opened, or was already closed, throws
  // instead of returning a status.
  Session& session(WfpHandle engine) {
    auto it = sessions_.find(engine);
    if (it == sessions_.end()) throw std::logic_error("call on an engine that is not open");
    return it->second;
  }

  // `always_` wins over the per-call faults. The call number comes from `count` after the name has
  // been logged.
  std::optional<std::uint32_t> fault(const std::string& function) {
    calls.push_back(function);
    if (auto it = always_.find(function); it != always_.end()) return it->second;
    auto it = faults_.find({function, count(function)});
    if (it == faults_.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::pair<std::string, int>, std::uint32_t> faults_;
  std::map<std::string, std::uint32_t> always_;
  std::map<WfpHandle, Session> sessions_;
  std::optional<WfpHandle> provider_owner_;
  std::optional<WfpHandle> sublayer_owner_;
  // Leftover filters draw from this same counter, so their ids and the added filters' ids never
  // collide.
  std::uint64_t next_filter_id_ = 70001;
  int lookups_failed_ = 0;
  std::vector<std::uint64_t> enum_snapshot_;
  std::size_t enum_position_ = 0;
  bool enum_open_ = false;
};

}  // namespace kolva::testing
