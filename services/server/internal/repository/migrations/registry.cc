#include "services/server/internal/repository/migrations/step.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {3, 4, &ApplyV3ToV4},     {4, 5, &ApplyV4ToV5},     {5, 6, &ApplyV5ToV6},
      {6, 7, &ApplyV6ToV7},     {7, 8, &ApplyV7ToV8},     {8, 9, &ApplyV8ToV9},
      {9, 10, &ApplyV9ToV10},   {10, 11, &ApplyV10ToV11}, {11, 12, &ApplyV11ToV12},
      {12, 13, &ApplyV12ToV13}, {13, 14, &ApplyV13ToV14}, {14, 15, &ApplyV14ToV15},
      {15, 16, &ApplyV15ToV16}, {16, 17, &ApplyV16ToV17}, {17, 18, &ApplyV17ToV18},
      {18, 19, &ApplyV18ToV19}, {19, 20, &ApplyV19ToV20}, {20, 21, &ApplyV20ToV21},
      {21, 22, &ApplyV21ToV22}, {22, 23, &ApplyV22ToV23}, {23, 24, &ApplyV23ToV24},
      {24, 25, &ApplyV24ToV25}, {25, 26, &ApplyV25ToV26}, {26, 27, &ApplyV26ToV27},
      {27, 28, &ApplyV27ToV28}, {28, 29, &ApplyV28ToV29}, {29, 30, &ApplyV29ToV30},
  };
  return steps;
}

}  // namespace pluvo::repository::migrations
