#include "tests/support/log_capture.hpp"

namespace velto::test {

namespace {

class StoreSink final : public log::Sink {
 public:
  using Write = std::function<void(std::string_view)>;
  explicit StoreSink(Write write) : write_(std::move(write)) {}
  void write(std::string_view bytes) override { write_(bytes); }
  void flush() override {}

 private:
  Write write_;
};

}  // namespace

LogCapture::LogCapture(std::string_view filter) : store_(std::make_shared<Store>()) {
  auto sink = std::make_unique<StoreSink>([store = store_](std::string_view bytes) {
    std::lock_guard lock(store->mutex);
    store->lines.emplace_back(bytes);
  });
  previous_ = log::install(std::make_shared<log::Logger>(log::Filter::parse(filter), std::move(sink)));
}

LogCapture::~LogCapture() { log::install(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(store_->mutex);
  return store_->lines;
}

std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(store_->mutex);
  std::size_t n = 0;
  for (const auto& line : store_->lines) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace velto::test
