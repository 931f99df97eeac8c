// The per-user recordable buffers: for every user id (the lab included) one buffer of
// device samples and one of user-parameter samples, in arrival order, oldest first.
// Filled, trimmed and cleared by the housekeeping worker; read by the recordables query.
//
// Rows are stored compactly (see RecordableRow): 20 bytes a row, plus a heap block only
// for a value that is not a plain number, bool or null. The lab's default limit of 10 M
// rows is then about 200 MB per buffer.
//
// Storage is a list of fixed chunks of kChunkRows rows, so growth never moves the rows
// already stored and trimming the oldest rows frees whole chunks. "Capacity" is the
// stored rows plus the free slots of the chunks already allocated at the tail; after
// every insert a buffer with fewer than 1,000 free slots gets room for 10,000 more.
//
// Locks: each buffer has its own read-write lock. No operation here holds both buffers'
// locks; only the recordables query takes both read locks, the device buffer first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/value.hpp"
#include "kt_entity/recordable.hpp"

namespace kt_app_lib::state::recordables {

using kt_entity::recordable::ModelSmallNamed;

inline constexpr std::size_t kInitialCapacity = 10'000;
inline constexpr std::size_t kGrowStep = 10'000;
inline constexpr std::size_t kMinFree = 1'000;
inline constexpr std::size_t kChunkRows = 10'000;

// A buffer's names, each stored once; rows refer to them by a 16-bit index.
class NameTable {
 public:
  static constexpr std::uint16_t kNone = 0xFFFF;
  // The name's index, or kNone when the table is full (the row then keeps its own copy).
  std::uint16_t intern(const std::string& name);
  const std::string& at(std::uint16_t index) const { return names_[index]; }
  std::optional<std::uint16_t> find(const std::string& name) const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint16_t> index_;
};

// One sample in compact form. Movable, not copyable: a value that is not a scalar (or a
// name that no longer fits the name table) lives in a heap block the row owns.
class RecordableRow {
 public:
  RecordableRow() = default;
  RecordableRow(ModelSmallNamed sample, NameTable& names);
  RecordableRow(RecordableRow&& other) noexcept;
  RecordableRow& operator=(RecordableRow&& other) noexcept;
  RecordableRow(const RecordableRow&) = delete;
  RecordableRow& operator=(const RecordableRow&) = delete;
  ~RecordableRow() { release(); }

  std::optional<std::uint8_t> device_id() const;
  // Whether the row's name is exactly `name`.
  bool has_name(const std::string& name, const NameTable& names) const;
  ModelSmallNamed to_model(const NameTable& names) const;
  // The row's JSON form (as ModelSmallNamed writes it: dk left out when absent).
  kit::Value to_value(const NameTable& names) const;

 private:
  struct Extra {
    std::optional<std::string> name;  // only when the name table was full
    std::optional<kit::Value> value;
  };
  enum Kind : std::uint8_t { kNoValue, kNull, kBool, kInt, kUInt, kFloat, kF32, kExtra };
  static constexpr std::uint8_t kHasDevice = 0x10, kHasTime = 0x20, kHasName = 0x40, kKindMask = 0x0F;

  Extra* extra() const;
  void release();
  std::optional<std::string> name_of(const NameTable& names) const;
  std::optional<kit::Value> value_of() const;

  // Four-byte words only, so the row packs to 20 bytes on every target.
  std::uint32_t time_[2] = {0, 0};
  std::uint32_t value_[2] = {0, 0};  // number bits, or the Extra pointer
  std::uint16_t name_ = NameTable::kNone;
  std::uint8_t device_ = 0;
  std::uint8_t flags_ = kNoValue;
};

// A growable sequence of rows with its own lock.
class RecordableBuffer {
 public:
  RecordableBuffer();

  // Read access until the guard is dropped.
  class ReadGuard {
   public:
    std::size_t size() const { return buffer_->size_; }
    const RecordableRow& operator[](std::size_t i) const { return buffer_->at(i); }
    ModelSmallNamed row(std::size_t i) const { return buffer_->at(i).to_model(buffer_->names_); }
    kit::Value row_value(std::size_t i) const { return buffer_->at(i).to_value(buffer_->names_); }
    std::size_t capacity() const { return buffer_->capacity(); }

   private:
    friend class RecordableBuffer;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const RecordableBuffer* b) : lock_(std::move(lock)), buffer_(b) {}
    std::shared_lock<std::shared_mutex> lock_;
    const RecordableBuffer* buffer_;
  };

  ReadGuard read() const { return ReadGuard(std::shared_lock(mutex_), this); }
  std::size_t len() const;
  std::size_t capacity_now() const;

  void append(std::vector<ModelSmallNamed> rows);
  // Room for kGrowStep more rows when fewer than kMinFree slots are free.
  void resize();
  // Removes the oldest rows so that at most n remain; the number removed.
  std::uint32_t limit(std::uint32_t n);
  // No list: every row; else the rows whose device id (0 when absent) is listed.
  std::uint32_t delete_by_device_ids(const std::optional<std::vector<std::uint8_t>>& ids);
  std::uint32_t delete_by_names(const std::vector<std::string>& names);
  std::uint32_t clear();

 private:
  using Chunk = std::vector<RecordableRow>;  // capacity kChunkRows, never reallocated

  const RecordableRow& at(std::size_t i) const;
  RecordableRow& at_mut(std::size_t i);
  std::size_t capacity() const;
  void reserve_free(std::size_t free);
  template <class Keep>
  std::uint32_t retain(Keep keep);

  mutable std::shared_mutex mutex_;
  std::deque<std::unique_ptr<Chunk>> chunks_;
  std::size_t head_ = 0;  // rows before this in the first chunk are gone
  std::size_t size_ = 0;
  NameTable names_;
};

// The pair of buffers of one user; copies share the buffers.
class UserRecordableStateInner {
 public:
  UserRecordableStateInner();

  RecordableBuffer::ReadGuard device() const { return device_->read(); }
  RecordableBuffer::ReadGuard user() const { return user_->read(); }
  std::size_t device_len() const { return device_->len(); }
  std::size_t user_len() const { return user_->len(); }

  // Device rows, then (the device lock released first) user rows, then resize.
  void insert(std::vector<ModelSmallNamed> device_rows, std::vector<ModelSmallNamed> user_rows) const;
  void resize() const;
  std::uint32_t limit_device(std::uint32_t n) const { return device_->limit(n); }
  std::uint32_t limit_user(std::uint32_t n) const { return user_->limit(n); }
  std::uint32_t delete_by_device_ids(const std::optional<std::vector<std::uint8_t>>& ids) const {
    return device_->delete_by_device_ids(ids);
  }
  std::uint32_t clear_user() const { return user_->clear(); }
  std::uint32_t delete_by_user_params(const std::vector<std::string>& names) const {
    return user_->delete_by_names(names);
  }

  std::size_t device_capacity() const { return device_->capacity_now(); }
  std::size_t user_capacity() const { return user_->capacity_now(); }

  friend bool operator==(const UserRecordableStateInner& a, const UserRecordableStateInner& b) {
    return a.device_ == b.device_ && a.user_ == b.user_;
  }

 private:
  std::shared_ptr<RecordableBuffer> device_;
  std::shared_ptr<RecordableBuffer> user_;
};

// The handle kept in the application state's map.
class UserRecordableState {
 public:
  UserRecordableStateInner recordables() const { return inner_; }
  friend bool operator==(const UserRecordableState&, const UserRecordableState&) = default;

 private:
  UserRecordableStateInner inner_;
};

}  // namespace kt_app_lib::state::recordables
