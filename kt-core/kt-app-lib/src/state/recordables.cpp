/*
 * Keeps recorded samples in compact 20-byte rows and converts them back on request. On append each
 * sample becomes a RecordableRow: its name turns into an index in the buffer's NameTable, and its
 * value goes into two words or, if it does not fit, a heap block the row owns. Reading a name back
 * therefore needs the same table. RecordableBuffer holds the rows in chunks behind a shared mutex;
 * at, at_mut, capacity and reserve_free take no lock, so the methods that call them on a shared
 * buffer lock first. UserRecordableStateInner pairs a device buffer with a user buffer.
 */
#include "kt_app_lib/state/recordables.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kt_app_lib::state::recordables {

// ---- names ---------------------------------------------------------------------------

std::uint16_t NameTable::intern(const std::string& name) {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  // kNone is kept back to mean "no index". Once the table is full new names get it, while known
  // names still resolve through the lookup above.
  if (names_.size() >= kNone) return kNone;
  const auto i = static_cast<std::uint16_t>(names_.size());
  names_.push_back(name);
  index_.emplace(name, i);
  return i;
}

std::optional<std::uint16_t> NameTable::find(const std::string& name) const {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  return std::nullopt;
}

// ---- one row -------------------------------------------------------------------------

static_assert(sizeof(RecordableRow) == 20, "a row packs to 20 bytes");

namespace {
// Copies through memcpy so that 64-bit values can live in 32-bit words. That keeps the row's
// alignment at 4 and its size at 8 + 8 + 4 = 20 bytes; a 64-bit member would pad it to 24.
template <class T>
void store(std::uint32_t (&words)[2], T value) {
  static_assert(sizeof(T) <= sizeof(words));
  std::memcpy(words, &value, sizeof(T));
}
template <class T>
T load(const std::uint32_t (&words)[2]) {
  T value;
  std::memcpy(&value, words, sizeof(T));
  return value;
}
}  // namespace

RecordableRow::RecordableRow(ModelSmallNamed sample, NameTable& names) {
  std::uint8_t flags = 0;
  Extra* extra = nullptr;
  if (sample.dk) {
    flags |= kHasDevice;
    device_ = *sample.dk;
  }
  if (sample.t) {
    flags |= kHasTime;
    store(time_, *sample.t);
  }
  if (sample.n) {
    flags |= kHasName;
    name_ = names.intern(*sample.n);
    // The table is full, so the row carries its own copy of the name.
    if (name_ == NameTable::kNone) extra = new Extra{std::move(sample.n), std::nullopt};
  }
  std::uint8_t kind = kNoValue;
  if (sample.v) {
    const kit::Value& v = *sample.v;
    switch (v.kind()) {
      case kit::Value::Kind::Null: kind = kNull; break;
      case kit::Value::Kind::Bool: kind = kBool; store(value_, static_cast<std::uint32_t>(v.as_bool())); break;
      case kit::Value::Kind::Int: kind = kInt; store(value_, v.as_int()); break;
      case kit::Value::Kind::UInt: kind = kUInt; store(value_, v.as_uint()); break;
      // Both float kinds are stored as a double; the kind records which one to give back.
      case kit::Value::Kind::Float: kind = v.is_f32() ? kF32 : kFloat; store(value_, v.as_float()); break;
      // Other kinds do not fit into two words and move to the heap block.
      default:
        if (!extra) extra = new Extra{};
        extra->value = std::move(sample.v);
        break;
    }
  }
  if (extra) {
    // The value word then holds the pointer; a scalar value moves into the block too.
    if (kind != kNoValue && !extra->value) extra->value = std::move(sample.v);
    // Overrides a scalar kind set above: an Int 7 whose name found no room in the table ends as
    // kExtra, with both the name and the 7 in the block.
    kind = kExtra;
    store(value_, extra);
  }
  flags_ = static_cast<std::uint8_t>(flags | kind);
}

RecordableRow::RecordableRow(RecordableRow&& other) noexcept
    : name_(other.name_), device_(other.device_), flags_(other.flags_) {
  std::memcpy(time_, other.time_, sizeof(time_));
  std::memcpy(value_, other.value_, sizeof(value_));
  // The block now belongs to this row; clearing the kind keeps the other row from deleting it too.
  other.flags_ = kNoValue;
}

RecordableRow& RecordableRow::operator=(RecordableRow&& other) noexcept {
  if (this == &other) return *this;
  // Must come before value_ is overwritten, or the pointer to the old block would be lost. The
  // self-check above keeps a row from freeing its own block here.
  release();
  std::memcpy(time_, other.time_, sizeof(time_));
  std::memcpy(value_, other.value_, sizeof(value_));
  name_ = other.name_;
  device_ = other.device_;
  flags_ = other.flags_;
  other.flags_ = kNoValue;
  return *this;
}

RecordableRow::Extra* RecordableRow::extra() const {
  return (flags_ & kKindMask) == kExtra ? load<Extra*>(value_) : nullptr;
}

void RecordableRow::release() {
  // extra() is null for rows without a block, and deleting null does nothing. Resetting the flags
  // makes a second call harmless.
  delete extra();
  flags_ = kNoValue;
}

std::optional<std::uint8_t> RecordableRow::device_id() const {
  return (flags_ & kHasDevice) ? std::optional<std::uint8_t>(device_) : std::nullopt;
}

bool RecordableRow::has_name(const std::string& name, const NameTable& names) const {
  if (!(flags_ & kHasName)) return false;
  if (name_ != NameTable::kNone) return names.at(name_) == name;
  const Extra* e = extra();
  return e && e->name && *e->name == name;
}

std::optional<std::string> RecordableRow::name_of(const NameTable& names) const {
  if (!(flags_ & kHasName)) return std::nullopt;
  if (name_ != NameTable::kNone) return names.at(name_);
  return extra()->name;
}

std::optional<kit::Value> RecordableRow::value_of() const {
  switch (flags_ & kKindMask) {
    case kNull: return kit::Value();
    case kBool: return kit::Value(load<std::uint32_t>(value_) != 0);
    case kInt: return kit::Value(load<std::int64_t>(value_));
    case kUInt: return kit::Value(load<std::uint64_t>(value_));
    case kFloat: return kit::Value(load<double>(value_));
    case kF32: return kit::Value::f32(static_cast<float>(load<double>(value_)));
    // Can be empty: a row without a value still has a block when its name did not fit into the
    // table.
    case kExtra: return extra()->value;
    default: return std::nullopt;
  }
}

ModelSmallNamed RecordableRow::to_model(const NameTable& names) const {
  return ModelSmallNamed{device_id(), name_of(names),
                         (flags_ & kHasTime) ? std::optional<std::int64_t>(load<std::int64_t>(time_)) : std::nullopt,
                         value_of()};
}

// GCC 12 takes the kit::Value moved into `o` for maybe uninitialised once ThreadSanitizer
// instruments this function (a false report; the other builds are clean).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
kit::Value RecordableRow::to_value(const NameTable& names) const {
  // "dk" is left out when there is no device, but "n", "t" and "v" are written as null when
  // absent. A missing value and a stored null thus look alike here, while to_model keeps them
  // apart.
  kit::Object o;
  o.reserve(4);
  if (flags_ & kHasDevice) o.emplace_back("dk", kit::Value(static_cast<unsigned>(device_)));
  if (flags_ & kHasName) {
    if (name_ != NameTable::kNone) o.emplace_back("n", kit::Value(names.at(name_)));
    else o.emplace_back("n", kit::Value(*extra()->name));
  } else {
    o.emplace_back("n", kit::Value());
  }
  o.emplace_back("t", (flags_ & kHasTime) ? kit::Value(load<std::int64_t>(time_)) : kit::Value());
  auto v = value_of();
  o.emplace_back("v", v ? std::move(*v) : kit::Value());
  return kit::Value(std::move(o));
}
#pragma GCC diagnostic pop

// ---- one buffer ----------------------------------------------------------------------

RecordableBuffer::RecordableBuffer() { reserve_free(kInitialCapacity); }

// Index i counts from the oldest row still held, head_ being the number of removed slots in front.
// With chunks of 10 and head_ at 3, row 8 is slot 11: chunk 1, position 1.
const RecordableRow& RecordableBuffer::at(std::size_t i) const {
  const std::size_t q = head_ + i;
  return (*chunks_[q / kChunkRows])[q % kChunkRows];
}

RecordableRow& RecordableBuffer::at_mut(std::size_t i) {
  const std::size_t q = head_ + i;
  return (*chunks_[q / kChunkRows])[q % kChunkRows];
}

// Slots before head_ do not count, as rows are added only at the tail.
std::size_t RecordableBuffer::capacity() const { return chunks_.size() * kChunkRows - head_; }

void RecordableBuffer::reserve_free(std::size_t free) {
  while (capacity() - size_ < free) {
    auto chunk = std::make_unique<Chunk>();
    // Reserving the full chunk at once means that appending to it does not move its rows.
    chunk->reserve(kChunkRows);
    chunks_.push_back(std::move(chunk));
  }
}

std::size_t RecordableBuffer::len() const {
  std::shared_lock lock(mutex_);
  return size_;
}

std::size_t RecordableBuffer::capacity_now() const {
  std::shared_lock lock(mutex_);
  return capacity();
}

void RecordableBuffer::append(std::vector<ModelSmallNamed> rows) {
  if (rows.empty()) return;
  std::unique_lock lock(mutex_);
  for (auto& sample : rows) {
    const std::size_t q = head_ + size_;
    // A new chunk is needed only when the tail slot lies past the last one. The emplace below
    // lands on the right slot because each chunk ends exactly at its last live row, which retain
    // restores after removing rows.
    if (q / kChunkRows == chunks_.size()) {
      chunks_.push_back(std::make_unique<Chunk>());
      chunks_.back()->reserve(kChunkRows);
    }
    chunks_[q / kChunkRows]->emplace_back(std::move(sample), names_);
    ++size_;
  }
}

void RecordableBuffer::resize() {
  {
    // The shared lock lets the usual case, enough free room, pass without blocking readers.
    // Another thread may grow the buffer between the two locks; reserve_free measures again and
    // then adds nothing needless.
    std::shared_lock lock(mutex_);
    if (size_ + kMinFree <= capacity()) return;
  }
  std::unique_lock lock(mutex_);
  reserve_free(kGrowStep);
}

std::uint32_t RecordableBuffer::limit(std::uint32_t n) {
  std::unique_lock lock(mutex_);
  if (size_ <= n) return 0;
  // The oldest rows go: with 10 rows and n = 4, the first 6 are removed and head_ moves on by 6.
  const std::size_t excess = size_ - n;
  // Assigning an empty row frees the old row's heap block now, though its slot stays until the
  // whole chunk goes.
  for (std::size_t i = 0; i < excess; ++i) at_mut(i) = RecordableRow();
  head_ += excess;
  size_ -= excess;
  // Whole chunks that hold only removed rows are freed; the tail's free room stays.
  while (head_ >= kChunkRows) {
    chunks_.pop_front();
    head_ -= kChunkRows;
  }
  return static_cast<std::uint32_t>(excess);
}

// Removes the rows that keep rejects by moving the others forward in place, in their order, and
// returns how many went. With rows A, B, C and B rejected, C moves to index 1, w ends at 2 and the
// result is 1.
template <class Keep>
std::uint32_t RecordableBuffer::retain(Keep keep) {
  std::unique_lock lock(mutex_);
  const std::size_t before = size_;
  std::size_t w = 0;
  for (std::size_t r = 0; r < size_; ++r) {
    if (!keep(at(r))) continue;
    if (w != r) at_mut(w) = std::move(at_mut(r));
    ++w;
  }
  const std::size_t end = head_ + w;
  for (std::size_t ci = 0; ci < chunks_.size(); ++ci) {
    const std::size_t first = ci * kChunkRows;
    // Cuts each chunk to its live rows so that append continues at the right slot. With chunks of
    // 10 and end at 13, chunk 0 keeps 10, chunk 1 keeps 3 and later ones keep none.
    const std::size_t want = end <= first ? 0 : std::min(end - first, kChunkRows);
    if (chunks_[ci]->size() > want) chunks_[ci]->resize(want);
  }
  size_ = w;
  if (size_ == 0) {
    // Empty: the slots before head_ come back into use; the chunks (capacity) stay.
    for (auto& chunk : chunks_) chunk->clear();
    head_ = 0;
  }
  return static_cast<std::uint32_t>(before - w);
}

std::uint32_t RecordableBuffer::delete_by_device_ids(const std::optional<std::vector<std::uint8_t>>& ids) {
  // No list means every row, while an empty list means none.
  if (!ids) return clear();
  if (ids->empty()) return 0;
  return retain([&](const RecordableRow& row) {
    // A row without a device counts as id 0, so a list containing 0 removes it as well.
    return std::find(ids->begin(), ids->end(), row.device_id().value_or(0)) == ids->end();
  });
}

std::uint32_t RecordableBuffer::delete_by_names(const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  return retain([&](const RecordableRow& row) {
    for (const auto& name : names)
      if (row.has_name(name, names_)) return false;
    return true;
  });
}

std::uint32_t RecordableBuffer::clear() {
  // Going through retain keeps the chunks for reuse and gives the number of rows removed.
  return retain([](const RecordableRow&) { return false; });
}

// ---- a user's pair -------------------------------------------------------------------

UserRecordableStateInner::UserRecordableStateInner()
    : device_(std::make_shared<RecordableBuffer>()), user_(std::make_shared<RecordableBuffer>()) {}

void UserRecordableStateInner::insert(std::vector<ModelSmallNamed> device_rows,
                                      std::vector<ModelSmallNamed> user_rows) const {
  // Each buffer has its own lock, so a reader may see the new device rows before the user rows.
  device_->append(std::move(device_rows));
  user_->append(std::move(user_rows));
  resize();
}

void UserRecordableStateInner::resize() const {
  device_->resize();
  user_->resize();
}

}  // namespace kt_app_lib::state::recordables
