// Every key and default below belongs to the editor's draft format and is written exactly
// so; the editor refuses or misreads drafts that differ.
#include "packages/jianyingdraft/draft_files.h"

#include <utility>

#include "packages/base/filepath.h"
#include "packages/jianyingdraft/draft_ids.h"
#include "packages/jianyingdraft/draft_json.h"

namespace pluvo::jianyingdraft::internal {
namespace {

using Node = JsonNode;

// Takes the text by value and moves it on, so a temporary is handed over without another copy.
Node Str(std::string v) { return Node::String(std::move(v)); }
Node Int(int64_t v) { return Node::Int(v); }
Node Bool(bool v) { return Node::Bool(v); }
// Goes through Decimal because the written text has to keep its fraction: Int(1) would come out as
// 1, while this comes out as 1.0.
Node One() { return Node::Decimal("1.0"); }
Node Zero() { return Node::Decimal("0.0"); }
// Writes as []. The tables below also use null and "" for unset fields, and the three are not
// interchangeable, since each comes out as different text.
Node Empty() { return Node::Array(); }

// BuildContentJSON calls this for both "platform" and "last_modified_platform", so the two always
// carry the same values.
Node PlatformObject() {
  return Node::Object({{"app_id", Int(3704)},
                       {"app_source", Str("lv")},
                       {"app_version", Str("5.9.0")},
                       {"os", Str("windows")}});
}

// Nothing here depends on the canvas or the shots, so every content file gets the same block.
Node ConfigObject() {
  return Node::Object({
      {"adjust_max_index", Int(1)},
      {"attachment_info", Empty()},
      {"combination_max_index", Int(1)},
      {"export_range", Node::Null()},
      {"extract_audio_last_index", Int(1)},
      {"lyrics_recognition_id", Str("")},
      {"lyrics_sync", Bool(true)},
      {"lyrics_taskinfo", Empty()},
      {"maintrack_adsorb", Bool(true)},
      {"material_save_mode", Int(0)},
      {"multi_language_current", Str("none")},
      {"multi_language_list", Empty()},
      {"multi_language_main", Str("none")},
      {"multi_language_mode", Str("none")},
      {"original_sound_last_index", Int(1)},
      {"record_audio_last_index", Int(1)},
      {"sticker_max_index", Int(1)},
      {"subtitle_keywords_config", Node::Null()},
      {"subtitle_recognition_id", Str("")},
      {"subtitle_sync", Bool(true)},
      {"subtitle_taskinfo", Empty()},
      {"system_font_list", Empty()},
      {"video_mute", Bool(false)},
      {"zoom_info_params", Node::Null()},
  });
}

// Each name becomes one key of the "materials" object. The order here has no effect on the file,
// because the writer sorts keys, but a name listed twice would be written twice: Object keeps its
// members as given and does not merge them.
constexpr const char* kMaterialKinds[] = {
    "ai_translates",
    "audio_balances",
    "audio_effects",
    "audio_fades",
    "audio_track_indexes",
    "audios",
    "beats",
    "canvases",
    "chromas",
    "color_curves",
    "digital_humans",
    "drafts",
    "effects",
    "flowers",
    "green_screens",
    "handwrites",
    "hsl",
    "images",
    "log_color_wheels",
    "loudnesses",
    "manual_deformations",
    "masks",
    "material_animations",
    "material_colors",
    "multi_language_refs",
    "placeholders",
    "plugin_effects",
    "primary_color_wheels",
    "realtime_denoises",
    "shapes",
    "smart_crops",
    "smart_relights",
    "sound_channel_mappings",
    "speeds",
    "stickers",
    "tail_leaders",
    "text_templates",
    "texts",
    "time_marks",
    "transitions",
    "video_effects",
    "video_trackings",
    "videos",
    "vocal_beautifys",
    "vocal_separations",
};

// Gives every kind an empty array first, so kinds that a draft does not use still appear in the
// file. BuildContentJSON then replaces "videos" and "speeds" through Set, which finds those keys
// already present.
Node EmptyMaterialsObject() {
  Node::Members members;
  for (const char* kind : kMaterialKinds) members.emplace_back(kind, Empty());
  return Node::Object(std::move(members));
}

// Same pattern as the materials, with its own shorter list of kinds. None of these arrays is
// filled later, so all of them are written as [].
Node KeyframesObject() {
  Node::Members members;
  for (const char* kind :
       {"adjusts", "audios", "effects", "filters", "handwrites", "stickers", "texts", "videos"}) {
    members.emplace_back(kind, Empty());
  }
  return Node::Object(std::move(members));
}

// Describes the source as a whole, not the part a shot uses: the duration, width and height come
// from the probed metadata, and the trim appears only in the segment. That is what lets several
// shots of one source share this object.
Node VideoMaterialObject(const std::string& id, const NormalizedShot& shot,
                         const std::string& path) {
  // The crop corners are fractions of the frame, running from 0.0 at the upper left to 1.0 at the
  // lower right, so these values keep the full picture. The same id goes into both "id" and
  // "material_id", and the name is the last element of the path actually written, which is the
  // copy's path when there is one.
  return Node::Object({
      {"audio_fade", Node::Null()},
      {"category_id", Str("")},
      {"category_name", Str("local")},
      {"check_flag", Int(63487)},
      {"crop", Node::Object({{"lower_left_x", Zero()},
                             {"lower_left_y", One()},
                             {"lower_right_x", One()},
                             {"lower_right_y", One()},
                             {"upper_left_x", Zero()},
                             {"upper_left_y", Zero()},
                             {"upper_right_x", One()},
                             {"upper_right_y", Zero()}})},
      {"crop_ratio", Str("free")},
      {"crop_scale", One()},
      {"duration", Int(shot.metadata.duration)},
      {"height", Int(shot.metadata.height)},
      {"id", Str(id)},
      {"local_material_id", Str("")},
      {"material_id", Str(id)},
      {"material_name", Str(filepath::Base(path))},
      {"media_path", Str("")},
      {"path", Str(path)},
      {"type", Str("video")},
      {"width", Int(shot.metadata.width)},
  });
}

// Normal speed, held as a material of its own. A segment finds it by the id it lists in
// "extra_material_refs", so that id must also be the one passed to SegmentObject.
Node SpeedObject(const std::string& id) {
  return Node::Object({{"curve_speed", Node::Null()},
                       {"id", Str(id)},
                       {"mode", Int(0)},
                       {"speed", One()},
                       {"type", Str("speed")}});
}

// A range is a start and a length, not a start and an end: a piece from 4 to 10 is TimeRange(4,
// 6). Both arguments are int64_t, so swapping them would compile without complaint.
Node TimeRange(int64_t start, int64_t duration) {
  return Node::Object({{"duration", Int(duration)}, {"start", Int(start)}});
}

// Places one shot on the timeline. The ids must belong to a video material and a speed that end up
// in the same content file, because the segment holds only these references and no path of its
// own.
Node SegmentObject(const std::string& id, const std::string& material_id,
                   const std::string& speed_id, const NormalizedShot& shot, int64_t start) {
  // The source range says which part of the material is played and the target range where it lands
  // on the track. With in 2, duration 5 and start 10, the source range starts at 2, the target
  // range starts at 10, and both last 5. The lengths must be equal because the speed is 1.0;
  // another speed would need two different lengths here and a matching value in SpeedObject.
  return Node::Object({
      {"clip", Node::Object({{"alpha", One()},
                             {"flip", Node::Object({{"horizontal", Bool(false)},
                                                    {"vertical", Bool(false)}})},
                             {"rotation", Zero()},
                             {"scale", Node::Object({{"x", One()}, {"y", One()}})},
                             {"transform", Node::Object({{"x", Zero()}, {"y", Zero()}})}})},
      {"common_keyframes", Empty()},
      {"enable_adjust", Bool(true)},
      {"enable_color_correct_adjust", Bool(false)},
      {"enable_color_curves", Bool(true)},
      {"enable_color_match_adjust", Bool(false)},
      {"enable_color_wheels", Bool(true)},
      {"enable_lut", Bool(true)},
      {"enable_smart_color_adjust", Bool(false)},
      {"extra_material_refs", Node::Array({Str(speed_id)})},
      {"hdr_settings", Node::Object({{"intensity", One()}, {"mode", Int(1)}, {"nits", Int(1000)}})},
      {"id", Str(id)},
      {"is_tone_modify", Bool(false)},
      {"keyframe_refs", Empty()},
      {"last_nonzero_volume", One()},
      {"material_id", Str(material_id)},
      {"render_index", Int(0)},
      {"reverse", Bool(false)},
      {"source_timerange", TimeRange(shot.in, shot.duration)},
      {"speed", One()},
      {"target_timerange", TimeRange(start, shot.duration)},
      {"track_attribute", Int(0)},
      {"track_render_index", Int(0)},
      {"uniform_scale", Node::Object({{"on", Bool(true)}, {"value", One()}})},
      {"visible", Bool(true)},
      {"volume", One()},
  });
}

// Keeps the segments in the order given, since arrays, unlike object keys, are not sorted when
// written.
Node TrackObject(const std::string& id, std::vector<Node> segments) {
  return Node::Object({{"attribute", Int(0)},
                       {"flag", Int(0)},
                       {"id", Str(id)},
                       {"is_default_name", Bool(false)},
                       {"name", Str("video")},
                       {"segments", Node::Array(std::move(segments))},
                       {"type", Str("video")}});
}

}  // namespace

// Builds the lists of materials, speeds and segments in one pass over the shots, then wraps them
// in the fixed fields. Any failure to generate an id ends the call with that error, so no partial
// text is returned. An empty shot list still gives a track, with no segments and a duration of 0.
Result<std::string> BuildContentJSON(const Canvas& canvas, const std::vector<NormalizedShot>& shots,
                                     const std::map<std::string, std::string>& material_paths) {
  PLUVO_ASSIGN_OR_RETURN(std::string draft_id, NewDraftID());

  std::map<std::string, std::string> material_ids;  // source path -> material id
  std::vector<Node> videos;
  std::vector<Node> speeds;
  std::vector<Node> segments;
  // Where the next shot begins on the timeline, and after the loop the length of the whole draft.
  // Shots lasting 4, 3 and 5 start at 0, 4 and 7, and t ends at 12.
  int64_t t = 0;
  for (const NormalizedShot& shot : shots) {
    // On the first use of a path this inserts an empty id that is filled in just below; on a
    // repeat it leaves the stored id alone and yields it. Paths are compared as text. For shots of
    // A, B and A the result is two videos but three speeds and three segments, with the first and
    // third segments naming the same material.
    auto [it, first_use] = material_ids.try_emplace(shot.path);
    if (first_use) {
      PLUVO_ASSIGN_OR_RETURN(it->second, NewObjectID());
      // The lookup uses the source path, the same key as material_ids, so the caller's map must be
      // keyed by the normalized path of the shot.
      auto copy = material_paths.find(shot.path);
      videos.push_back(VideoMaterialObject(
          it->second, shot, copy == material_paths.end() ? shot.path : copy->second));
    }
    // Drawn for every shot, even when its material is reused, so that no two segments share an id
    // or a speed object.
    PLUVO_ASSIGN_OR_RETURN(std::string speed_id, NewObjectID());
    PLUVO_ASSIGN_OR_RETURN(std::string segment_id, NewObjectID());
    speeds.push_back(SpeedObject(speed_id));
    // Must run before t is advanced: t is still the start of this shot here.
    segments.push_back(SegmentObject(segment_id, it->second, speed_id, shot, t));
    t += shot.duration;
  }
  PLUVO_ASSIGN_OR_RETURN(std::string track_id, NewObjectID());

  Node materials = EmptyMaterialsObject();
  // Set swaps the empty array for the filled one under the same key, so the key is not written
  // twice.
  materials.Set("videos", Node::Array(std::move(videos)));
  materials.Set("speeds", Node::Array(std::move(speeds)));
  std::vector<Node> tracks;
  // The segments are moved into the track, so the vector must not be used after this line.
  tracks.push_back(TrackObject(track_id, std::move(segments)));

  // Members may be listed in any order, as the writer sorts them. "duration" is the sum of the
  // shots' durations, so it matches the end of the last segment's target range.
  const Node content = Node::Object({
      {"canvas_config", Node::Object({{"height", Int(canvas.height)},
                                      {"ratio", Str("original")},
                                      {"width", Int(canvas.width)}})},
      {"color_space", Int(0)},
      {"config", ConfigObject()},
      {"cover", Node::Null()},
      {"create_time", Int(0)},
      {"duration", Int(t)},
      {"extra_info", Node::Null()},
      // Written from a floating-point value in the format: whole rates have no decimals.
      {"fps", Int(canvas.fps)},
      {"free_render_index_mode_on", Bool(false)},
      {"group_container", Node::Null()},
      {"id", Str(draft_id)},
      {"keyframe_graph_list", Empty()},
      {"keyframes", KeyframesObject()},
      {"last_modified_platform", PlatformObject()},
      {"materials", std::move(materials)},
      {"mutable_config", Node::Null()},
      {"name", Str("")},
      {"new_version", Str("110.0.0")},
      {"platform", PlatformObject()},
      {"relationships", Empty()},
      {"render_index_track_mode_on", Bool(false)},
      {"retouch_cover", Node::Null()},
      {"source", Str("default")},
      {"static_cover_image_path", Str("")},
      {"time_marks", Node::Null()},
      {"tracks", Node::Array(std::move(tracks))},
      {"update_time", Int(0)},
      {"version", Int(360000)},
  });
  return WriteDraftJSON(content);
}

// Draws its own id, independent of the one BuildContentJSON puts in the content, so the two files
// do not share an id. Two calls give different texts for the same reason.
Result<std::string> BuildMetaJSON() {
  PLUVO_ASSIGN_OR_RETURN(std::string draft_id, NewDraftID());
  std::vector<Node> draft_materials;
  // One empty entry per listed type. The numbers skip 4 and 5, so this cannot be turned into a
  // plain counting loop, and the entries are written in this order.
  for (int type : {0, 1, 2, 3, 6, 7, 8}) {
    draft_materials.push_back(Node::Object({{"type", Int(type)}, {"value", Empty()}}));
  }
  // Apart from the id, every value is fixed: the name, the paths and "tm_duration" stay empty or
  // zero whatever the content file holds.
  const Node meta = Node::Object({
      {"cloud_package_completed_time", Str("")},
      {"draft_cloud_capcut_purchase_info", Str("")},
      {"draft_cloud_last_action_download", Bool(false)},
      {"draft_cloud_materials", Empty()},
      {"draft_cloud_purchase_info", Str("")},
      {"draft_cloud_template_id", Str("")},
      {"draft_cloud_tutorial_info", Str("")},
      {"draft_cloud_videocut_purchase_info", Str("")},
      {"draft_cover", Str("")},
      {"draft_deeplink_url", Str("")},
      {"draft_enterprise_info", Node::Object({{"draft_enterprise_extra", Str("")},
                                              {"draft_enterprise_id", Str("")},
                                              {"draft_enterprise_name", Str("")},
                                              {"enterprise_material", Empty()}})},
      {"draft_fold_path", Str("")},
      {"draft_id", Str(draft_id)},
      {"draft_is_ai_packaging_used", Bool(false)},
      {"draft_is_ai_shorts", Bool(false)},
      {"draft_is_ai_translate", Bool(false)},
      {"draft_is_article_video_draft", Bool(false)},
      // A string in the format, not a boolean.
      {"draft_is_from_deeplink", Str("false")},
      {"draft_is_invisible", Bool(false)},
      {"draft_materials", Node::Array(std::move(draft_materials))},
      {"draft_materials_copied_info", Empty()},
      {"draft_name", Str("")},
      {"draft_new_version", Str("")},
      {"draft_removable_storage_device", Str("")},
      {"draft_root_path", Str("")},
      {"draft_segment_extra_info", Empty()},
      {"draft_type", Str("")},
      {"tm_draft_cloud_completed", Str("")},
      {"tm_draft_cloud_modified", Int(0)},
      {"tm_draft_removed", Int(0)},
      {"tm_duration", Int(0)},
  });
  return WriteDraftJSON(meta);
}

}  // namespace pluvo::jianyingdraft::internal
