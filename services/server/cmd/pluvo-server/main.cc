#include <iostream>

int main() {
  std::cerr << "serving is not available yet\n";
  return 1;
}
