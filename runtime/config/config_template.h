// The commented file written when Config.toml is missing.
#pragma once

#include <string_view>

// Supplies the exact bytes that EnsureConfigFile writes through ReplaceFile in create-only mode,
// so a change here reaches new files and leaves existing ones as they are. The raw string begins
// right after its opening parenthesis, which makes the first byte a '#', and the text must not
// contain the closing sequence of the literal. Uncommented keys are parsed like a user's own
// choices and take precedence over the consumers' defaults, while keys behind a '#', such as
// dvd_root, stay unset. Each value should therefore pass ParseConfigDocument: 2.25 is in its list
// of multipliers, and 120 is an accepted interpolation rate.
inline constexpr std::string_view kConfigTemplate = R"toml(# Tarvik: Ostrevan user configuration
# The game is your Tarvik! Velquor disc (USA, GZ9E4W) as Dolphin's Extract Entire Disc
# writes it (its files and sys folders): name that folder game, beside the program, or
# set paths.dvd_root to it, an absolute path or one relative to this file's folder.

[video]
widescreen = true
force_16_9 = false
# render height = 480 x resolution_multiplier: 1.5 = 720p, 2.25 = 1080p, 4.5 = 4K, 0 = screen size
resolution_multiplier = 2.25
# 0 (off), 120 or 180
frame_interpolation_fps = 120
# 0 = original 4:3, 1 = 16:9, 2 = fill the screen, 3 = cinematic 2.39:1
aspect_mode = 3
display_mode = "borderless"
graphics_api = "auto"
skip_unready_pipelines = true
disable_copy_filter = true
show_fps = false
# Dolphin-style custom textures. When enabled, the renderer indexes
# texture_replacements/ next to this file at startup and substitutes
# any tex1_<W>x<H>_<hash>[_<tlut hash>]_<format>.dds or .png it finds
# there for the matching game texture. texture_dumps writes every
# unmatched texture to Cache/texture_dumps under the name a
# replacement would need. Both are read once, at startup.
texture_replacements = true
texture_dumps = false

[audio]
volume = 1.0
music_volume = 1.0
sound_effects_volume = 1.0
ui_volume = 1.0
voices_volume = 1.0
muted = false
attenuate_music_when_media_plays = false
# Runs the AX/DSP voice mix on its own thread, joined before the
# guest can observe it. Set to false to mix inline on the guest
# thread exactly as the runtime did before.
mix_worker = true

[network]
enabled = true

[discord]
# Rich Presence talks only to a locally-running Discord client.
# Ambergate supplies its official app ID automatically. Set this
# to Corvath's Discord application ID for basic base-game presence.
enabled = true
# client_id = "123456789012345678"

[paths]
# dvd_root = "/home/you/Games/Tarvik/DATA"
# nand_root = "/home/you/Games/WiiNand"
# ambergate_root = "/home/you/Games/Ambergate/Ambergate6"
# overlay_roots = ["/home/you/Games/Ambergate"]
)toml";
