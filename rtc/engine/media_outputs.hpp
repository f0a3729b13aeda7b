#pragma once
// The two shared latest-value cells through which the engine publishes its
// viewers to the media tasks: every viewer's video output for the encode
// loop, every viewer's audio track for the sound sender. Both lists are
// built from the viewer map in its iteration order, so the n-th entries
// belong to the same viewer. A published list keeps its mailboxes and
// tracks alive until the next list replaces it.
//
// The program makes one MediaOutputs and hands it to the ViewerSet (which
// publishes) and to the MediaControl (whose tasks read). A list is stored
// also while no media task runs, so a task that starts later begins with
// the current viewers.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/latest.hpp"
#include "rtc/engine/video_out.hpp"
#include "webrtc/track.hpp"

namespace velto::rtc::engine {

// A viewer's sound: an Opus sample track.
using AudioTrack = webrtc::SampleTrack;

// An immutable published list; readers hold it for a whole pass.
template <typename T>
using SharedList = std::shared_ptr<const std::vector<T>>;

template <typename T>
class ListCell {
 public:
  ListCell() : cell_(std::make_shared<const std::vector<T>>()) {}

  // Replaces the list; the old one is let go outside the cell's lock.
  void publish(std::vector<T> list) {
    SharedList<T> old = cell_.get().value;
    cell_.set(std::make_shared<const std::vector<T>>(std::move(list)));
  }
  // The current list, never null.
  SharedList<T> snapshot() const { return cell_.get().value; }
  std::uint64_t version() const { return cell_.version(); }

 private:
  base::Latest<SharedList<T>> cell_;
};

struct MediaOutputs {
  ListCell<std::shared_ptr<VideoOut>> video_outs;
  ListCell<std::shared_ptr<AudioTrack>> audio_tracks;

  // Video first, then sound.
  void publish(std::vector<std::shared_ptr<VideoOut>> video, std::vector<std::shared_ptr<AudioTrack>> audio) {
    video_outs.publish(std::move(video));
    audio_tracks.publish(std::move(audio));
  }
};

}  // namespace velto::rtc::engine
