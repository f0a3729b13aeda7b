#pragma once
// A page script that checks every picture Chromium presents against the
// program's test picture (media/test_pattern.hpp), block by block, in the
// planes Chromium decoded (a VideoFrame of the video element, copied out as
// I420), so that no colour conversion stands between the two.
//
// The test picture of frame n is known but for n: luma and U are ramps that
// move 4 pixels a frame and repeat every 256 columns, so all a picture needs
// is the ramps' offset modulo 256, which the page finds as the best fit over
// three rows. Each 16×16 luma block and 8×8 U block is then measured by its
// mean distance from the test picture at that offset. A block left from an
// older picture (the ramps have moved on since), or a streak, stands far
// off; coding noise stays close. V, whose rows step by 127 levels every 128
// rows, is not measured: a fast encoder codes such a step in chroma coarsely
// even where nothing is stale.
//
// window.__pattern holds: `presented` (pictures presented), `checked`
// (pictures checked; a picture presented while the last one is still being
// checked is not), `broken` (pictures with a block beyond `limit`), `worst`
// (the largest block distance seen), `first_broken` (the presented count at
// the first broken picture, -1 while there is none), `unreadable` (pictures
// whose planes could not be read as I420) and `error` (the last failure of
// a check, if any).

#include <string>

#include <fmt/format.h>

namespace velto::test {

// `limit`: the mean block distance, in levels, beyond which a picture is broken.
inline std::string test_pattern_probe(int width, int height, double limit) {
  return fmt::format(R"js((() => {{
  const W = {width}, H = {height}, LIMIT = {limit};
  const CW = W >> 1, CH = H >> 1;
  const st = (window.__pattern = {{
    presented: 0, checked: 0, broken: 0, worst: 0, first_broken: -1, unreadable: 0, error: null,
  }});
  const lumaAt = (x, y, g) => 16 + 12 * Math.floor((8 * y) / H) + (((x + g) & 255) >> 1);
  const uAt = (j, g) => 64 + ((j + (g >> 1)) & 127);
  // The ramps' offset that fits three rows of different bands best.
  const offset = (luma, stride) => {{
    let best = 0, least = Infinity;
    for (let g = 0; g < 256; g += 4) {{
      let sum = 0;
      for (const y of [H >> 4, H >> 1, H - (H >> 4)]) {{
        for (let x = 0; x < W; x += 3) sum += Math.abs(luma[y * stride + x] - lumaAt(x, y, g));
      }}
      if (sum < least) {{
        least = sum;
        best = g;
      }}
    }}
    return best;
  }};
  // The worst block of a plane against its expected rows (`rows(y)` gives
  // the expected values of row y).
  const blocks = (plane, stride, w, h, size, rows) => {{
    let worst = 0;
    const sums = new Float64Array(Math.floor(w / size));
    for (let by = 0; by + size <= h; by += size) {{
      sums.fill(0);
      for (let y = by; y < by + size; y++) {{
        const expected = rows(y);
        const at = y * stride;
        for (let x = 0; x < sums.length * size; x++) sums[(x / size) | 0] += Math.abs(plane[at + x] - expected[x]);
      }}
      for (const sum of sums) worst = Math.max(worst, sum / (size * size));
    }}
    return worst;
  }};
  let buffer = null;
  const check = async (video) => {{
    const frame = new VideoFrame(video);
    try {{
      if (frame.format !== 'I420' || frame.visibleRect.width !== W || frame.visibleRect.height !== H) {{
        st.unreadable++;
        return;
      }}
      const size = frame.allocationSize();
      if (!buffer || buffer.length !== size) buffer = new Uint8Array(size);
      const layout = await frame.copyTo(buffer);
      const y = buffer.subarray(layout[0].offset), u = buffer.subarray(layout[1].offset);
      const g = offset(y, layout[0].stride);
      const bands = Array.from({{ length: 8 }}, (_, band) =>
        Uint8Array.from({{ length: W }}, (_, x) => lumaAt(x, Math.ceil((band * H) / 8), g)));
      const uRow = Uint8Array.from({{ length: CW }}, (_, j) => uAt(j, g));
      const worst = Math.max(
        blocks(y, layout[0].stride, W, H, 16, (row) => bands[Math.floor((8 * row) / H)]),
        blocks(u, layout[1].stride, CW, CH, 8, () => uRow));
      st.worst = Math.max(st.worst, worst);
      if (worst > LIMIT) {{
        if (st.broken === 0) st.first_broken = st.presented;
        st.broken++;
      }}
      st.checked++;
    }} finally {{
      frame.close();
    }}
  }};
  document.addEventListener('DOMContentLoaded', () => {{
    const video = document.getElementById('video');
    let busy = false;
    const presented = () => {{
      st.presented++;
      if (!busy && video.videoWidth === W && video.videoHeight === H) {{
        busy = true;
        check(video)
          .catch((e) => {{
            st.error = String(e);
          }})
          .finally(() => {{
            busy = false;
          }});
      }}
      video.requestVideoFrameCallback(presented);
    }};
    video.requestVideoFrameCallback(presented);
  }});
}})())js",
                     fmt::arg("width", width), fmt::arg("height", height), fmt::arg("limit", limit));
}

}  // namespace velto::test
