// Favourite voices, kept in the account on the account service: the list
// of voice keys and marking one voice. Nothing is cached; a refused token
// (401) gives its message and never signs the user out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"

namespace qm::shell::auth {

class AuthManager;

inline constexpr std::string_view kFavoritesPath = "/api/voice/desktop/favorites";
inline constexpr std::string_view kSignInForFavorites = "Sign in to save favorite voices.";

// {"favorites": [text...]} (or [[text...]]); the error is the parser's.
base::Result<std::vector<std::string>> ParseFavoritesResponse(std::string_view body);
// {"favorited": bool} (or [bool]).
base::Result<bool> ParseFavoriteResponse(std::string_view body);

// fetch_voice_favorites: the service's keys in its order; [] when signed
// out (no request).
base::Result<std::vector<std::string>> FetchVoiceFavorites(AuthManager& manager);
// set_voice_favorite: the service's "favorited".
base::Result<bool> SetVoiceFavorite(AuthManager& manager, std::string_view voice_key, bool favorited);

}  // namespace qm::shell::auth
