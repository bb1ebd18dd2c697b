#pragma once
// Text helpers the models share: trimming as the gateway's texts need it, splitting at any of a
// set of characters, and host texts for URLs.

#include <string>
#include <string_view>
#include <vector>

// The text without white space and line ends (Unicode spaces included) at both ends.
std::string hv_model_trim(std::string_view text);
// The pieces between every occurrence of any of separators; empty pieces are kept.
std::vector<std::string> hv_model_split(std::string_view text, std::string_view separators);
// The pieces between every occurrence of the text splitter (the whole text when it is empty).
std::vector<std::string> hv_model_split_text(std::string_view text, std::string_view splitter);
// The part before and after the first occurrence of separator; false when there is none.
bool hv_model_split_first(std::string_view text, std::string_view separator, std::string& before,
                          std::string& after);
// ASCII case-insensitive equality.
bool hv_model_equals_ignoring_case(std::string_view a, std::string_view b);
// The host as a URL writes it: an IPv6 literal in square brackets.
std::string hv_model_url_host(const std::string& host);
