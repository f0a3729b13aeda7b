#include "tests/support/log_capture.hpp"

namespace velto::test {

namespace {

class CaptureSink final : public log::Sink {
 public:
  explicit CaptureSink(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void write(std::string_view bytes) override { out_(bytes); }
  void flush() override {}

 private:
  std::function<void(std::string_view)> out_;
};

}  // namespace

LogCapture::LogCapture(std::string_view filter) : shared_(std::make_shared<Shared>()) {
  auto sink = std::make_unique<CaptureSink>([shared = shared_](std::string_view record) {
    // Drop "[<time> " so tests compare what does not change.
    const auto space = record.find(' ');
    std::string line(record.substr(space == std::string_view::npos ? 0 : space + 1));
    if (line.ends_with('\n')) line.pop_back();
    std::lock_guard lock(shared->mutex);
    shared->lines.push_back(std::move(line));
  });
  previous_ = log::install(std::make_shared<log::Logger>(log::Filter::parse(filter), std::move(sink)));
}

LogCapture::~LogCapture() { log::install(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

std::vector<std::string> LogCapture::messages(log::Level level, std::string_view target) const {
  const auto prefix = fmt::format("{:<5} {}] ", log::level_name(level), target);
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

}  // namespace velto::test
