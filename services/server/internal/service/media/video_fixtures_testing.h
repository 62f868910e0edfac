// Media files for tests, made in the test run by the real ffmpeg from its built-in
// sources: a clip with sound, a phone clip stored rotated, a sound-only file. Only tests
// include this.
//
//   std::string clip = testing::MakeVideoFixture(dir, "clip.mp4", {.seconds = 2});
#pragma once

#include <cstdlib>
#include <string>

#include "packages/base/format.h"

namespace pluvo::service::media::testing {

struct VideoFixture {
  double seconds = 2;
  int width = 320;
  int height = 240;
  bool audio = true;
  int rotate = 0;  // the rotate tag written afterwards; 270 reads as rotation -90
};

// The file's path, or "" when ffmpeg failed.
inline std::string MakeVideoFixture(const std::string& dir, const std::string& name,
                                    const VideoFixture& f) {
  const std::string path = dir + "/" + name;
  const std::string staged = f.rotate != 0 ? dir + "/unrotated-" + name : path;
  std::string command =
      Sprintf("ffmpeg -v error -y -f lavfi -i testsrc=size=%dx%d:rate=10:duration=%.3f", f.width,
              f.height, f.seconds);
  if (f.audio) command += Sprintf(" -f lavfi -i sine=frequency=440:duration=%.3f", f.seconds);
  command += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  if (f.audio) command += " -c:a aac -shortest";
  command += " '" + staged + "'";
  if (std::system(command.c_str()) != 0) return "";
  if (f.rotate != 0) {
    const std::string tag =
        Sprintf("ffmpeg -v error -y -i '%s' -c copy -metadata:s:v:0 rotate=%d '%s'", staged,
                f.rotate, path);
    if (std::system(tag.c_str()) != 0) return "";
  }
  return path;
}

inline std::string MakeAudioFixture(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac '" + path + "'";
  return std::system(command.c_str()) == 0 ? path : "";
}

}  // namespace pluvo::service::media::testing
