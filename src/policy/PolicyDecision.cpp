/*
 * Maps a policy check result value to its full or short name through one table indexed by that
 * value, so entry N must name result value N; any value outside the table gets a fixed fallback
 * text.
 */
#include "policy/PolicyDecision.h"

namespace {

struct ActionNames {
    const char* name;
    const char* shortName;
};

constexpr ActionNames kNames[] = {
    {"POLICY_CHECK_RESULT_DROP", "DROP"},
    {"POLICY_CHECK_RESULT_TX_LSI", "TX_LSI"},
    {"POLICY_CHECK_RESULT_TX_PG", "TX_PG"},
    {"POLICY_CHECK_RESULT_TX_FLOOD_LOCAL", "TX_FLOOD_LOCAL"},
    {"POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE", "TX_FLOOD_LOCAL_AND_REMOTE"},
};

bool known(int action)
{
    // Negative values and values at or past the table size (five entries here) are unknown.
    return action >= 0 && action < static_cast<int>(sizeof kNames / sizeof kNames[0]);
}

} // namespace

const char* policyCheckResultName(int action)
{
    return known(action) ? kNames[action].name : "invalid action";
}

const char* policyCheckResultShortName(int action)
{
    return known(action) ? kNames[action].shortName : "invalid";
}
