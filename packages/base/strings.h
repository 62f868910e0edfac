// Text helpers with the semantics the system's rules assume: white space is Unicode
// white space (as in trimming user input), case folding is simple lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::strings {

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view text);
std::string TrimSpaceCopy(std::string_view text);

// Removes every leading / trailing occurrence of any byte in cutset.
std::string_view Trim(std::string_view text, std::string_view cutset);
std::string_view TrimLeft(std::string_view text, std::string_view cutset);
std::string_view TrimRight(std::string_view text, std::string_view cutset);

// Removes one prefix / suffix when present.
std::string_view TrimPrefix(std::string_view text, std::string_view prefix);
std::string_view TrimSuffix(std::string_view text, std::string_view suffix);

// ASCII-only case mapping (protocol words, ids).
std::string ToLowerASCII(std::string_view text);
std::string ToUpperASCII(std::string_view text);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Unicode lower-casing and simple case folding.
std::string ToLower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view text, std::string_view sep);
// Splits around runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view text);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

bool HasPrefix(std::string_view text, std::string_view prefix);
bool HasSuffix(std::string_view text, std::string_view suffix);
bool Contains(std::string_view text, std::string_view part);
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

bool IsSpaceRune(char32_t rune);

}  // namespace pluvo::strings
