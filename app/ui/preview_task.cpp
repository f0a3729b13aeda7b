// The preview and presence task: while live, a thumbnail of the shared
// screen goes to the service on a slow timer, and its address to the
// presence. The grab and the upload run off the window's thread; the view
// is read before and checked again after them.

#include "app/ui/mod.hpp"
#include "base/log.hpp"
#include "core/links.hpp"

namespace velto::ui {
namespace {

// One TaskState is shared through a shared_ptr by every cycle of a task, and `schedule` reads it
// to choose the next wait.
struct TaskState {
  bool first_cycle = true;
  bool uploaded_once = false;  // never cleared: later sessions wait 900 s too
};

struct Job {
  std::string web_base;
  std::string room;
  std::string token;
  media::CaptureTarget target;
};

std::optional<Job> gather(const Host& host) {
  // No job is gathered unless the share is live with a resume token and a room. The address must
  // also be https.
  if (!host.live || host.resume_token.empty() || !host.room) return std::nullopt;
  std::string base = core::web_base_url(host.signal_server_url);
  if (base.size() <= 7 || !base.starts_with("https://")) return std::nullopt;
  return Job{std::move(base), std::string(host.room->as_str()), host.resume_token, host.capture_target};
}

void schedule(std::weak_ptr<Host> host, kit::UiExecutor& executor, kit::BackgroundExecutor& background,
              std::shared_ptr<TaskState> state);

void cycle(std::weak_ptr<Host> host, kit::UiExecutor& executor, kit::BackgroundExecutor& background,
           std::shared_ptr<TaskState> state) {
  // Every exit from a cycle, including each failure inside the callbacks, ends in next(), so the
  // timer loop never stops on its own.
  auto next = [=, &executor, &background] { schedule(host, executor, background, state); };
  auto h = host.lock();
  if (!h) return next();
  auto job = gather(*h);
  if (!job) return next();
  auto grab = h->services().capture_thumbnail;
  auto upload = h->services().upload_preview;
  // The strong reference is dropped before the background work, so the grab and upload do not keep
  // the Host alive.
  h.reset();
  if (!grab || !upload) return next();

  // The grab runs on the background executor. Its result comes back through the UI executor's
  // poster, and there the upload is started the same way.
  kit::run_in_background(
      background, executor.poster(), [grab, target = job->target] { return grab(target); },
      [=, &executor, &background, job = *job](std::optional<std::vector<std::uint8_t>> picture) mutable {
        if (!picture) {
          base::log::info(kTarget, "discord preview: no frame");
          return next();
        }
        app::PreviewUpload request{
            .web_base = job.web_base, .room = job.room, .token = job.token, .picture = std::move(*picture)};
        kit::run_in_background(
            background, executor.poster(), [upload, request = std::move(request)] { return upload(request); },
            [=](app::PreviewUploadResult result) {
              if (!result.ok) return next();
              state->uploaded_once = true;
              std::string url = fmt::format("{}/p/{}.jpg?v={}", job.web_base, job.room, result.started_at);
              base::log::info(kTarget, "discord preview {}", url);
              if (auto h2 = host.lock()) {
                // The view is checked again, because the share may have stopped or moved to
                // another room during the upload. In that case the address is only logged.
                if (h2->live && h2->room && h2->room->as_str() == job.room) {
                  h2->preview_url = std::move(url);
                  h2->update_presence();
                }
              }
              next();
            });
      });
}

void schedule(std::weak_ptr<Host> host, kit::UiExecutor& executor, kit::BackgroundExecutor& background,
              std::shared_ptr<TaskState> state) {
  // The first cycle waits kPreviewFirstWait. After any successful upload every cycle waits
  // kPreviewWait, and until then each retry waits kPreviewRetryWait.
  std::chrono::seconds wait = kPreviewRetryWait;
  if (state->first_cycle) {
    wait = kPreviewFirstWait;
    state->first_cycle = false;
  } else if (state->uploaded_once) {
    wait = kPreviewWait;
  }
  executor.call_after(wait, [=, &executor, &background] { cycle(host, executor, background, state); });
}

}  // namespace

void preview_presence_task(std::weak_ptr<Host> host, kit::UiExecutor& executor, kit::BackgroundExecutor& background) {
  // Each call starts an independent loop with fresh state.
  schedule(std::move(host), executor, background, std::make_shared<TaskState>());
}

}  // namespace velto::ui
