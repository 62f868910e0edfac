// The message of a task whose synchronous image run is still reporting: how many of the
// requested images are in, and whether the rest is still being generated.
//
//   task.message = GenerationProgressMessage(2, 4);   // "已生成 2/4 张，剩余继续生成中。"
#pragma once

#include <cstdint>
#include <string>

namespace pluvo::service::generation::execution {

// "已生成 %d/%d 张，正在保存结果。" once all requested images are in (more count as all), else
// "已生成 %d/%d 张，剩余继续生成中。"; without a count of either, the run's plain notice.
[[nodiscard]] std::string GenerationProgressMessage(int64_t produced, int64_t total);

}  // namespace pluvo::service::generation::execution
