// The installer's deployment settings: the cloud domains and the region
// receivers that a parameter file can pick. Each deployment sets its own
// values here; these are the ones the service's other defaults use.
#pragma once

namespace install {

// domain.txt: with a parameter file and Target "staging", with a parameter
// file otherwise, and without a parameter file.
constexpr const char kStagingDomain[] = "staging.zorvik.example";
constexpr const char kProductionDomain[] = "cloud.zorvik.example";
constexpr const char kDefaultDomain[] = "zorvik.example";

// The receiver address of edgehub's -R for Target "staging" and "aud".
constexpr const char kStagingReceiver[] = "staging-receiver.zorvik.example";
constexpr const char kSecondRegionReceiver[] = "au-receiver.zorvik.example";

}  // namespace install
