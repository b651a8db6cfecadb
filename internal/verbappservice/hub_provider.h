// An app's provider as the app hub drives it (producthub::AppProvider):
// each call is forwarded unchanged.
//
//   auto apps = producthub::NewAppHub(false, {verbappservice::HubProvider(provider)});
#pragma once

#include <memory>

#include "producthub/app_provider.h"
#include "verbappservice/provider.h"

namespace verbappservice {

std::shared_ptr<producthub::AppProvider> HubProvider(std::shared_ptr<Provider> provider);

}  // namespace verbappservice
