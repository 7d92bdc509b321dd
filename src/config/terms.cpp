// The terms dialog's texts, one HTML fragment per mode.
#include "config/config.h"

namespace quorvex::config {

namespace {

// The fragment for any mode not matched below, an empty or misspelled one included; unlike the two
// terms fragments, it has no bold heading paragraph of its own.
constexpr std::string_view kGenericNotice =
    "<p style=\"margin-bottom:12px\">Here's what this means for you:</p>\n"
    "<ul style=\"margin:0 0 12px 18px;padding:0;list-style:disc\">\n"
    "<li><strong>Prompts are visible</strong> — your requests and model responses pass through the coordinator in plaintext (Phase 1)</li>\n"
    "<li><strong>Contributors see prompts</strong> — volunteer nodes process your inference on their hardware</li>\n"
    "<li><strong>Encryption is coming</strong> — end-to-end encryption is planned for a future release</li>\n"
    "</ul>\n"
    "<p style=\"color:#22c55e\">Your files, repos, and working directory never leave your machine — only LLM prompts are sent to the network.</p>";

// Terms for the mode that uses the network: shown alone for "connect" and first for "both".
constexpr std::string_view kUseTerms =
    "<p style=\"margin-bottom:12px\"><strong>Terms for Using the Network</strong></p>\n"
    "<p style=\"margin-bottom:12px\">When you use the quorvex network for inference:</p>\n"
    "<ul style=\"margin:0 0 12px 18px;padding:0;list-style:disc\">\n"
    "<li><strong>Prompts are visible</strong> — your requests and model responses pass through the coordinator in plaintext (Phase 1)</li>\n"
    "<li><strong>Contributors see prompts</strong> — volunteer nodes process your inference on their hardware</li>\n"
    "<li><strong>No guarantees</strong> — inference is provided by volunteers on a best-effort basis; availability and speed may vary</li>\n"
    "<li><strong>Token tracking</strong> — your usage is tracked for fair-use rate limiting</li>\n"
    "</ul>\n"
    "<p style=\"color:#22c55e\">Your files, repos, and working directory never leave your machine — only LLM prompts are sent to the network.</p>";

// Terms for the mode that gives compute: shown alone for "serve" and after kUseTerms for "both".
constexpr std::string_view kContributionTerms =
    "<p style=\"margin-bottom:12px\"><strong>Terms for Contributing Compute</strong></p>\n"
    "<p style=\"margin-bottom:12px\">When you contribute compute to the quorvex network:</p>\n"
    "<ul style=\"margin:0 0 12px 18px;padding:0;list-style:disc\">\n"
    "<li><strong>Your GPU processes prompts</strong> — other users' inference requests will run on your hardware</li>\n"
    "<li><strong>You see prompts</strong> — requests pass through your node in plaintext (Phase 1)</li>\n"
    "<li><strong>Your hardware first</strong> — you always have priority access to your own node for personal use</li>\n"
    "<li><strong>Contribution tracking</strong> — tokens served are credited to your account for priority access when using the network</li>\n"
    "<li><strong>Bandwidth usage</strong> — network traffic will flow through your internet connection while serving</li>\n"
    "</ul>\n"
    "<p style=\"color:#22c55e\">No personal files or data from your machine are shared — only the Ollama inference endpoint is exposed to the network.</p>";

}  // namespace

// Returns a new string each time, so a caller may change it freely; the match is exact and
// case-sensitive, so "Both" or " serve" gets the generic notice.
std::string TermsHTMLForMode(std::string_view mode) {
  if (mode == "connect") return std::string(kUseTerms);
  if (mode == "serve") return std::string(kContributionTerms);
  // Joined with no separator: kUseTerms ends with its closing paragraph, so kContributionTerms
  // starts as a new block with its own heading, and the dialog shows both lists one after the
  // other.
  if (mode == "both") return std::string(kUseTerms) + std::string(kContributionTerms);
  // Reached by every other string, including the empty mode that a Config holds when it is idle.
  return std::string(kGenericNotice);
}

}  // namespace quorvex::config
