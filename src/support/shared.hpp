#pragma once
// Shared<T>: a value behind a mutex, shared by reference count. A guard whose holder leaves by an
// exception poisons the value; later lockers still get access but can tell (see Guard::poisoned).

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nudgelet::support {

template <class T>
class Shared {
  struct Cell {
    template <class... A>
    explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
    std::mutex mutex;
    bool poisoned = false;
    T value;
  };

 public:
  class Guard {
   public:
    explicit Guard(Cell& cell) : cell_(&cell), lock_(cell.mutex), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) cell_->poisoned = true;
    }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return cell_->poisoned; }
    T& operator*() const { return cell_->value; }
    T* operator->() const { return &cell_->value; }

   private:
    Cell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... A>
  explicit Shared(std::in_place_t, A&&... a) : cell_(std::make_shared<Cell>(std::forward<A>(a)...)) {}
  explicit Shared(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}
  Shared() : cell_(std::make_shared<Cell>()) {}

  Guard lock() const { return Guard(*cell_); }

  // A copy taken under the lock, or nothing when the lock is poisoned.
  std::optional<T> snapshot() const {
    Guard g = lock();
    if (g.poisoned()) return std::nullopt;
    return *g;
  }

  bool same_as(const Shared& other) const { return cell_ == other.cell_; }

 private:
  std::shared_ptr<Cell> cell_;
};

}  // namespace nudgelet::support
