#include "demo/captures.hpp"

// Generated once from the table lists of each database and kept as text, so that the demo databases
// get their tables the way a reader of the real files meets them.

namespace tk_core::demo {

// sqlite_master rows of an iPhone Messages database: 23 tables, 62 indexes.
const std::string_view messages_capture =
    R"tkcap([
 {
  "type": "table",
  "name": "_SqliteDatabaseProperties",
  "sql": "CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key))"
 },
 {
  "type": "table",
  "name": "chat_message_join",
  "sql": "CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0, index_state INTEGER NOT NULL DEFAULT 0, filter_action INTEGER NOT NULL DEFAULT 0, filter_sub_action INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (chat_id, message_id))"
 },
 {
  "type": "table",
  "name": "deleted_messages",
  "sql": "CREATE TABLE deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL)"
 },
 {
  "type": "table",
  "name": "chat_recoverable_message_join",
  "sql": "CREATE TABLE chat_recoverable_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, delete_date INTEGER, ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id), CHECK (delete_date != 0))"
 },
 {
  "type": "table",
  "name": "scheduled_messages_pending_cloudkit_delete",
  "sql": "CREATE TABLE scheduled_messages_pending_cloudkit_delete (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT, UNIQUE (guid))"
 },
 {
  "type": "table",
  "name": "handle",
  "sql": "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service))"
 },
 {
  "type": "table",
  "name": "sync_deleted_chats",
  "sql": "CREATE TABLE sync_deleted_chats (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT, timestamp INTEGER)"
 },
 {
  "type": "table",
  "name": "kvtable",
  "sql": "CREATE TABLE kvtable (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, key TEXT UNIQUE NOT NULL, value BLOB NOT NULL)"
 },
 {
  "type": "table",
  "name": "sync_deleted_attachments",
  "sql": "CREATE TABLE sync_deleted_attachments (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT)"
 },
 {
  "type": "table",
  "name": "sync_deleted_messages",
  "sql": "CREATE TABLE sync_deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT)"
 },
 {
  "type": "table",
  "name": "unsynced_removed_recoverable_messages",
  "sql": "CREATE TABLE unsynced_removed_recoverable_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, chat_guid TEXT NOT NULL, message_guid TEXT NOT NULL, part_index INTEGER)"
 },
 {
  "type": "table",
  "name": "recoverable_message_part",
  "sql": "CREATE TABLE recoverable_message_part (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, part_index INTEGER, delete_date INTEGER, part_text BLOB NOT NULL, ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id, part_index), CHECK (delete_date != 0))"
 },
 {
  "type": "table",
  "name": "persistent_tasks",
  "sql": "CREATE TABLE persistent_tasks (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, flag_group INTEGER NOT NULL, flag INTEGER NOT NULL, flag_priority INTEGER NOT NULL, lane INTEGER NOT NULL, reason TEXT NOT NULL, reason_priority INTEGER NOT NULL, user_info BLOB, retry_count INTEGER NOT NULL DEFAULT 0, request_date INTEGER NOT NULL, content_date INTEGER)"
 },
 {
  "type": "table",
  "name": "chat_handle_join",
  "sql": "CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id))"
 },
 {
  "type": "table",
  "name": "message_attachment_join",
  "sql": "CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id)tkcap"
    R"tkcap())"
 },
 {
  "type": "table",
  "name": "message_processing_task",
  "sql": "CREATE TABLE message_processing_task (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, task_flags INTEGER NOT NULL, reasons INTEGER NOT NULL)"
 },
 {
  "type": "table",
  "name": "message",
  "sql": "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_delayed INTEGER DEFAULT 0, is_auto_reply INTEGER DEFAULT 0, is_prepared INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0, is_system_message INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0, has_dd_results INTEGER DEFAULT 0, is_service_message INTEGER DEFAULT 0, is_forward INTEGER DEFAULT 0, was_downgraded INTEGER DEFAULT 0, is_archive INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT, was_data_detected INTEGER DEFAULT 0, was_deduplicated INTEGER DEFAULT 0, is_audio_message INTEGER DEFAULT 0, is_played INTEGER DEFAULT 0, date_played INTEGER, item_type INTEGER DEFAULT 0, other_handle INTEGER DEFAULT 0, group_title TEXT, group_action_type INTEGER DEFAULT 0, share_status INTEGER DEFAULT 0, share_direction INTEGER DEFAULT 0, is_expirable INTEGER DEFAULT 0, expire_state INTEGER DEFAULT 0, message_action_type INTEGER DEFAULT 0, message_source INTEGER DEFAULT 0, associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT, payload_data BLOB, expressive_send_style_id TEXT, associated_message_range_location INTEGER DEFAULT 0, associated_message_range_length INTEGER DEFAULT 0, time_expressive_send_played INTEGER, message_summary_info BLOB, ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT, ck_record_change_tag TEXT, destination_caller_id TEXT, is_corrupt INTEGER DEFAULT 0, reply_to_guid TEXT, sort_id INTEGER, is_spam INTEGER DEFAULT 0, has_unseen_mention INTEGER DEFAULT 0, thread_originator_guid TEXT, thread_originator_part TEXT, syndication_ranges TEXT, synced_syndication_ranges TEXT, was_delivered_quietly INTEGER DEFAULT 0, did_notify_recipient INTEGER DEFAULT 0, date_retracted INTEGER, date_edited INTEGER, date_recovered INTEGER, was_detonated INTEGER DEFAULT 0, part_count INTEGER, is_stewie INTEGER DEFAULT 0, is_sos INTEGER DEFAULT 0, is_critical INTEGER DEFAULT 0, bia_reference_id TEXT, is_kt_verified INTEGER DEFAULT 0, fallback_hash TEXT, associated_message_emoji TEXT, is_pending_satellite_send INTEGER DEFAULT 0, needs_relay INTEGER DEFAULT 0, schedule_type INTEGER DEFAULT 0, schedule_state INTEGER DEFAULT 0, sent_or_received_off_grid INTEGER DEFAULT 0, is_time_sensitive INTEGER DEFAULT 0, ck_chat_id TEXT, index_state INTEGER DEFAULT 0, filter_action INTEGER DEFAULT 0, filter_sub_action INTEGER DEFAULT 0, is_preview_sent INTEGER DEFAULT 0, is_preview_delivered INTEGER DEFAULT 0, date_preview_sent INTEGER, date_preview_delivered INTEGER, date_updated INTEGER, retry_count INTEGER)"
 },
 {
  "type": "table",
  "name": "chat",
  "sql": "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER, state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT, account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT, group_id TEXT, is_filtered INTEGER, successful_query INTEGER, engram_id TEXT, server_change_token TEXT, ck_sync_state INTEGER DEFAULT 0, original_group_id TEXT, last_read_message_timestamp INTEGER DEFAULT 0, cloudkit_record_id TEXT, last_addressed_sim_id TEXT, is_blackholed INTEGER DEFAULT 0, syndication_da)tkcap"
    R"tkcap(te INTEGER DEFAULT 0, syndication_type INTEGER DEFAULT 0, is_recovered INTEGER DEFAULT 0, is_deleting_incoming_messages INTEGER DEFAULT 0, is_pending_review INTEGER DEFAULT 0)"
 },
 {
  "type": "table",
  "name": "attachment",
  "sql": "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT, transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB, hide_attachment INTEGER DEFAULT 0, ck_sync_state INTEGER DEFAULT 0, ck_server_change_token_blob BLOB, ck_record_id TEXT, original_guid TEXT UNIQUE NOT NULL, is_commsafety_sensitive INTEGER DEFAULT 0, emoji_image_content_identifier TEXT, emoji_image_short_description TEXT, preview_generation_state INTEGER DEFAULT 0, preflight_info BLOB, sensitivity_analysis INTEGER DEFAULT 0)"
 },
 {
  "type": "table",
  "name": "chat_lookup",
  "sql": "CREATE TABLE chat_lookup (identifier TEXT NOT NULL, domain TEXT NOT NULL, chat INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, priority INTEGER DEFAULT 0, UNIQUE (identifier, domain, chat))"
 },
 {
  "type": "table",
  "name": "chat_service",
  "sql": "CREATE TABLE chat_service (service TEXT, chat INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, PRIMARY KEY (service, chat))"
 },
 {
  "type": "table",
  "name": "index_state_metrics",
  "sql": "CREATE TABLE index_state_metrics (id INTEGER PRIMARY KEY DEFAULT 1, pending_count INTEGER DEFAULT 0, donated_count INTEGER DEFAULT 0, redonation_count INTEGER DEFAULT 0)"
 },
 {
  "type": "table",
  "name": "sync_chat_slice",
  "sql": "CREATE TABLE sync_chat_slice (service_name TEXT, ck_record_id TEXT, filter_action INTEGER DEFAULT 0, filter_sub_action INTEGER DEFAULT 0, original_guid TEXT, chat INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE)"
 },
 {
  "type": "index",
  "name": "chat_message_join_idx_message_id_only",
  "sql": "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id)"
 },
 {
  "type": "index",
  "name": "chat_message_join_idx_chat_id",
  "sql": "CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join(chat_id)"
 },
 {
  "type": "index",
  "name": "chat_message_join_idx_message_date_id_chat_id",
  "sql": "CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join(chat_id, message_date, message_id)"
 },
 {
  "type": "index",
  "name": "chat_message_join_idx_index_state",
  "sql": "CREATE INDEX chat_message_join_idx_index_state ON chat_message_join(index_state)"
 },
 {
  "type": "index",
  "name": "chat_message_join_idx_filter",
  "sql": "CREATE INDEX chat_message_join_idx_filter ON chat_message_join(filter_action, filter_sub_action)"
 },
 {
  "type": "index",
  "name": "chat_recoverable_message_join_message_id_idx",
  "sql": "CREATE INDEX chat_recoverable_message_join_message_id_idx ON chat_recoverable_message_join(message_id)"
 },
 {
  "type": "index",
  "name": "chat_recoverable_message_join_delete_date_idx",
  "sql": "CREATE INDEX chat_recoverable_message_join_delete_date_idx ON chat_recoverable_message_join(delete_date)"
 },
 {
  "type": "index",
  "name": "chat_recoverable_message_join_ck_sync_state_idx",
  "sql": "CREATE INDEX chat_recoverable_message_join_ck_sync_state_idx ON chat_recoverable_message_join(ck_sync_state)"
 },
 {
  "type": "index",
  "name": "deleted_messages_idx_guid",
  "sql": "CREATE INDEX deleted_messages_idx_guid ON deleted_messages(guid)"
 },
 {
  "type": "index",
  "name": "handle_idx_id",
  "sql": "CREATE INDEX handle_idx_id ON handle(id)"
 },
 {
  "type": "index",
  "name": "handle_idx_person_centric_id",
  "sql": "CREATE INDEX handle_idx_person_centric_id ON handle(person_centric_id)"
 },
 {
  "type": "index",
  "name": "sync_deleted_chats_idx_guid",
  "sql": "CREATE INDEX sync_deleted_chats_idx_guid ON sync_deleted_ch)tkcap"
    R"tkcap(ats(guid)"
 },
 {
  "type": "index",
  "name": "sync_deleted_attachments_idx_guid",
  "sql": "CREATE INDEX sync_deleted_attachments_idx_guid ON sync_deleted_attachments(guid)"
 },
 {
  "type": "index",
  "name": "sync_deleted_messages_idx_guid",
  "sql": "CREATE INDEX sync_deleted_messages_idx_guid ON sync_deleted_messages(guid)"
 },
 {
  "type": "index",
  "name": "unsynced_removed_recoverable_messages_idx_message_guid",
  "sql": "CREATE INDEX unsynced_removed_recoverable_messages_idx_message_guid ON unsynced_removed_recoverable_messages(message_guid)"
 },
 {
  "type": "index",
  "name": "recoverable_message_part_idx_message_id",
  "sql": "CREATE INDEX recoverable_message_part_idx_message_id ON recoverable_message_part(message_id)"
 },
 {
  "type": "index",
  "name": "recoverable_message_part_idx_delete_date",
  "sql": "CREATE INDEX recoverable_message_part_idx_delete_date ON recoverable_message_part(delete_date)"
 },
 {
  "type": "index",
  "name": "persistent_tasks_idx_guid",
  "sql": "CREATE INDEX persistent_tasks_idx_guid ON persistent_tasks(guid)"
 },
 {
  "type": "index",
  "name": "persistent_tasks_idx_flag_group_lane",
  "sql": "CREATE INDEX persistent_tasks_idx_flag_group_lane ON persistent_tasks(flag_group, lane, flag_priority)"
 },
 {
  "type": "index",
  "name": "chat_handle_join_idx_handle_id",
  "sql": "CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id)"
 },
 {
  "type": "index",
  "name": "message_attachment_join_idx_message_id",
  "sql": "CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id)"
 },
 {
  "type": "index",
  "name": "message_attachment_join_idx_attachment_id",
  "sql": "CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id)"
 },
 {
  "type": "index",
  "name": "message_processing_task_idx_guid_task_flags",
  "sql": "CREATE INDEX message_processing_task_idx_guid_task_flags ON message_processing_task(guid, task_flags)"
 },
 {
  "type": "index",
  "name": "message_idx_handle",
  "sql": "CREATE INDEX message_idx_handle ON message(handle_id, date)"
 },
 {
  "type": "index",
  "name": "message_idx_date",
  "sql": "CREATE INDEX message_idx_date ON message(date)"
 },
 {
  "type": "index",
  "name": "message_idx_is_read",
  "sql": "CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, is_finished)"
 },
 {
  "type": "index",
  "name": "message_idx_failed",
  "sql": "CREATE INDEX message_idx_failed ON message(is_finished, is_from_me, error)"
 },
 {
  "type": "index",
  "name": "message_idx_other_handle",
  "sql": "CREATE INDEX message_idx_other_handle ON message(other_handle)"
 },
 {
  "type": "index",
  "name": "message_idx_expire_state",
  "sql": "CREATE INDEX message_idx_expire_state ON message(expire_state)"
 },
 {
  "type": "index",
  "name": "message_idx_associated_message",
  "sql": "CREATE INDEX message_idx_associated_message ON message(associated_message_guid)"
 },
 {
  "type": "index",
  "name": "message_idx_thread_originator_guid",
  "sql": "CREATE INDEX message_idx_thread_originator_guid ON message(thread_originator_guid)"
 },
 {
  "type": "index",
  "name": "message_idx_reply_to_guid",
  "sql": "CREATE INDEX message_idx_reply_to_guid ON message(reply_to_guid)"
 },
 {
  "type": "index",
  "name": "message_idx_cache_has_attachments",
  "sql": "CREATE INDEX message_idx_cache_has_attachments ON message(cache_has_attachments)"
 },
 {
  "type": "index",
  "name": "message_idx_item_type",
  "sql": "CREATE INDEX message_idx_item_type ON message(item_type)"
 },
 {
  "type": "index",
  "name": "message_idx_ck_sync_state",
  "sql": "CREATE INDEX message_idx_ck_sync_state ON message(ck_sync_state)"
 },
 {
  "type": "index",
  "name": "message_idx_ck_record_id",
  "sql": "CREATE INDEX message_idx_ck_record_id ON message(ck_record_id)"
 },
 {
  "type": "index",
  "name": "message_idx_date_edited",
  "sql": "CREATE INDEX message_idx_date_edited ON message(date_edited)"
 },
 {
  "type": "index",
  "n)tkcap"
    R"tkcap(ame": "message_idx_date_retracted",
  "sql": "CREATE INDEX message_idx_date_retracted ON message(date_retracted)"
 },
 {
  "type": "index",
  "name": "message_idx_date_recovered",
  "sql": "CREATE INDEX message_idx_date_recovered ON message(date_recovered)"
 },
 {
  "type": "index",
  "name": "message_idx_schedule_state",
  "sql": "CREATE INDEX message_idx_schedule_state ON message(schedule_type, schedule_state)"
 },
 {
  "type": "index",
  "name": "message_idx_is_sent_is_from_me_error",
  "sql": "CREATE INDEX message_idx_is_sent_is_from_me_error ON message(is_sent, is_from_me, error)"
 },
 {
  "type": "index",
  "name": "message_idx_was_downgraded",
  "sql": "CREATE INDEX message_idx_was_downgraded ON message(was_downgraded)"
 },
 {
  "type": "index",
  "name": "message_idx_index_state",
  "sql": "CREATE INDEX message_idx_index_state ON message(index_state)"
 },
 {
  "type": "index",
  "name": "message_idx_filter",
  "sql": "CREATE INDEX message_idx_filter ON message(filter_action, filter_sub_action)"
 },
 {
  "type": "index",
  "name": "message_idx_sort_id",
  "sql": "CREATE INDEX message_idx_sort_id ON message(sort_id)"
 },
 {
  "type": "index",
  "name": "message_idx_fallback_hash",
  "sql": "CREATE INDEX message_idx_fallback_hash ON message(fallback_hash)"
 },
 {
  "type": "index",
  "name": "message_idx_is_pending_satellite_send",
  "sql": "CREATE INDEX message_idx_is_pending_satellite_send ON message(is_pending_satellite_send)"
 },
 {
  "type": "index",
  "name": "message_idx_date_updated",
  "sql": "CREATE INDEX message_idx_date_updated ON message(date_updated)"
 },
 {
  "type": "index",
  "name": "chat_idx_chat_identifier",
  "sql": "CREATE INDEX chat_idx_chat_identifier ON chat(chat_identifier)"
 },
 {
  "type": "index",
  "name": "chat_idx_chat_identifier_service_name",
  "sql": "CREATE INDEX chat_idx_chat_identifier_service_name ON chat(chat_identifier, service_name)"
 },
 {
  "type": "index",
  "name": "chat_idx_chat_room_name_service_name",
  "sql": "CREATE INDEX chat_idx_chat_room_name_service_name ON chat(room_name, service_name)"
 },
 {
  "type": "index",
  "name": "chat_idx_group_id",
  "sql": "CREATE INDEX chat_idx_group_id ON chat(group_id)"
 },
 {
  "type": "index",
  "name": "chat_idx_is_archived",
  "sql": "CREATE INDEX chat_idx_is_archived ON chat(is_archived)"
 },
 {
  "type": "index",
  "name": "chat_idx_ck_sync_state",
  "sql": "CREATE INDEX chat_idx_ck_sync_state ON chat(ck_sync_state)"
 },
 {
  "type": "index",
  "name": "chat_idx_is_recovered",
  "sql": "CREATE INDEX chat_idx_is_recovered ON chat(is_recovered)"
 },
 {
  "type": "index",
  "name": "attachment_idx_purged_attachments",
  "sql": "CREATE INDEX attachment_idx_purged_attachments ON attachment(hide_attachment, ck_sync_state, transfer_state)"
 },
 {
  "type": "index",
  "name": "attachment_idx_ck_sync_state",
  "sql": "CREATE INDEX attachment_idx_ck_sync_state ON attachment(ck_sync_state)"
 },
 {
  "type": "index",
  "name": "attachment_idx_filename",
  "sql": "CREATE INDEX attachment_idx_filename ON attachment(filename)"
 },
 {
  "type": "index",
  "name": "chat_lookup_idx_chat",
  "sql": "CREATE INDEX chat_lookup_idx_chat ON chat_lookup(chat)"
 },
 {
  "type": "index",
  "name": "chat_service_idx_chat",
  "sql": "CREATE INDEX chat_service_idx_chat ON chat_service(chat)"
 },
 {
  "type": "index",
  "name": "sync_chat_slice_idx_chat",
  "sql": "CREATE INDEX sync_chat_slice_idx_chat ON sync_chat_slice(chat)"
 },
 {
  "type": "index",
  "name": "sync_chat_slice_idx_service_ck_record_id",
  "sql": "CREATE INDEX sync_chat_slice_idx_service_ck_record_id ON sync_chat_slice(service_name, ck_record_id)"
 }
])tkcap";

// WhatsApp's databases: table -> [[column, type], ...].
const std::string_view whatsapp_capture =
    R"tkcap({"source":"Table and column lists of WhatsApp's databases (chat storage, its address book, linked identifiers and call history); columns only, in declared order.","dbs":{"ChatStorage":{"ZWABLACKLISTITEM":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZJID","VARCHAR"]],"ZWACHATPROPERTIES":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZALERTS","INTEGER"],["ZENABLED","INTEGER"],["ZCHATSESSION","INTEGER"],["ZMUTEDATE","TIMESTAMP"],["ZSOUNDNAME","VARCHAR"]],"ZWACHATPUSHCONFIG":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZALERTS","INTEGER"],["ZMUTEDUNTIL","TIMESTAMP"],["ZJID","VARCHAR"],["ZRINGTONE","VARCHAR"],["ZSOUND","VARCHAR"]],"ZWACHATSESSION":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZARCHIVED","INTEGER"],["ZCONTACTABID","INTEGER"],["ZFLAGS","INTEGER"],["ZHIDDEN","INTEGER"],["ZIDENTITYVERIFICATIONEPOCH","INTEGER"],["ZIDENTITYVERIFICATIONSTATE","INTEGER"],["ZMESSAGECOUNTER","INTEGER"],["ZREMOVED","INTEGER"],["ZSESSIONTYPE","INTEGER"],["ZSPOTLIGHTSTATUS","INTEGER"],["ZUNREADCOUNT","INTEGER"],["ZGROUPINFO","INTEGER"],["ZLASTMESSAGE","INTEGER"],["ZPROPERTIES","INTEGER"],["ZLASTMESSAGEDATE","TIMESTAMP"],["ZLOCATIONSHARINGENDDATE","TIMESTAMP"],["ZCONTACTIDENTIFIER","VARCHAR"],["ZCONTACTJID","VARCHAR"],["ZETAG","VARCHAR"],["ZLASTMESSAGETEXT","VARCHAR"],["ZPARTNERNAME","VARCHAR"],["ZSAVEDINPUT","VARCHAR"]],"ZWAGROUPINFO":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZSTATE","INTEGER"],["ZCHATSESSION","INTEGER"],["ZLASTMESSAGEOWNER","INTEGER"],["ZCREATIONDATE","TIMESTAMP"],["ZSUBJECTTIMESTAMP","TIMESTAMP"],["ZCREATORJID","VARCHAR"],["ZOWNERJID","VARCHAR"],["ZPICTUREID","VARCHAR"],["ZPICTUREPATH","VARCHAR"],["ZSOURCEJID","VARCHAR"],["ZSUBJECTOWNERJID","VARCHAR"]],"ZWAGROUPMEMBER":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZCONTACTABID","INTEGER"],["ZISACTIVE","INTEGER"],["ZISADMIN","INTEGER"],["ZSENDERKEYSENT","INTEGER"],["ZCHATSESSION","INTEGER"],["ZRECENTGROUPCHAT","INTEGER"],["ZCONTACTIDENTIFIER","VARCHAR"],["ZCONTACTNAME","VARCHAR"],["ZFIRSTNAME","VARCHAR"],["ZMEMBERJID","VARCHAR"]],"ZWAGROUPMEMBERSCHANGE":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZCHANGETYPE","INTEGER"],["ZCHANGEDATE","TIMESTAMP"],["ZGROUPJID","VARCHAR"],["ZMEMBERJIDS","VARCHAR"],["ZPHASHBEFORECHANGE","VARCHAR"]],"ZWAMEDIAITEM":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZCLOUDSTATUS","INTEGER"],["ZFILESIZE","INTEGER"],["ZMEDIAORIGIN","INTEGER"],["ZMOVIEDURATION","INTEGER"],["ZMESSAGE","INTEGER"],["ZASPECTRATIO","FLOAT"],["ZHACCURACY","FLOAT"],["ZLATITUDE","FLOAT"],["ZLONGITUDE","FLOAT"],["ZMEDIAURLDATE","TIMESTAMP"],["ZAUTHORNAME","VARCHAR"],["ZCOLLECTIONNAME","VARCHAR"],["ZMEDIALOCALPATH","VARCHAR"],["ZMEDIAURL","VARCHAR"],["ZTHUMBNAILLOCALPATH","VARCHAR"],["ZTITLE","VARCHAR"],["ZVCARDNAME","VARCHAR"],["ZVCARDSTRING","VARCHAR"],["ZXMPPTHUMBPATH","VARCHAR"],["ZMEDIAKEY","BLOB"],["ZMETADATA","BLOB"]],"ZWAMESSAGE":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZCHILDMESSAGESDELIVEREDCOUNT","INTEGER"],["ZCHILDMESSAGESPLAYEDCOUNT","INTEGER"],["ZCHILDMESSAGESREADCOUNT","INTEGER"],["ZDATAITEMVERSION","INTEGER"],["ZDOCID","INTEGER"],["ZENCRETRYCOUNT","INTEGER"],["ZFILTEREDRECIPIENTCOUNT","INTEGER"],["ZFLAGS","INTEGER"],["ZGROUPEVENTTYPE","INTEGER"],["ZISFROMME","INTEGER"],["ZMESSAGEERRORSTATUS","INTEGER"],["ZMESSAGESTATUS","INTEGER"],["ZMESSAGETYPE","INTEGER"],["ZSORT","INTEGER"],["ZSPOTLIGHTSTATUS","INTEGER"],["ZSTARRED","INTEGER"],["ZCHATSESSION","INTEGER"],["ZGROUPMEMBER","INTEGER"],["ZLASTSESSION","INTEGER"],["ZMEDIAITEM","INTEGER"],["ZMESSAGEINFO","INTEGER"],["ZPARENTMESSAGE","INTEGER"],["ZMESSAGEDATE","TIMESTAMP"],["ZSENTDATE","TIMESTAMP"],["ZFROMJID","VARCHAR"],["ZMEDIASECTIONID","VARCHAR"],["ZPHASH","VARCHAR"],["ZPUSHNAME","VARCHAR"],["ZSTANZAID","VARCHAR"],["ZTEXT","VARCHAR"],["ZTOJID","VARCHAR"]],"ZWAMESSAGEDATAITEM":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZINDEX","INTEGER"],["ZOWNSTHU)tkcap"
    R"tkcap(MBNAIL","INTEGER"],["ZTYPE","INTEGER"],["ZMESSAGE","INTEGER"],["ZDATE","TIMESTAMP"],["ZCHATJID","VARCHAR"],["ZCONTENT1","VARCHAR"],["ZCONTENT2","VARCHAR"],["ZMATCHEDTEXT","VARCHAR"],["ZSECTIONID","VARCHAR"],["ZSENDERJID","VARCHAR"],["ZSUMMARY","VARCHAR"],["ZTHUMBNAILPATH","VARCHAR"],["ZTITLE","VARCHAR"]],"ZWAMESSAGEINFO":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZMESSAGE","INTEGER"],["ZRECEIPTINFO","BLOB"]],"ZWAPROFILEPICTUREITEM":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZREQUESTDATE","TIMESTAMP"],["ZJID","VARCHAR"],["ZPATH","VARCHAR"],["ZPICTUREID","VARCHAR"]],"ZWAPROFILEPUSHNAME":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZJID","VARCHAR"],["ZPUSHNAME","VARCHAR"]],"ZWAVCARDMENTION":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZISFROMME","INTEGER"],["ZTRUSTEDWHENINDEXED","INTEGER"],["ZMEDIAITEM","INTEGER"],["ZDATE","TIMESTAMP"],["ZSENDERJID","VARCHAR"],["ZWHATSAPPID","VARCHAR"]],"ZWAZ1PAYMENTTRANSACTION":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZAMOUNT_1000","INTEGER"],["ZSTATUS","INTEGER"],["ZTYPE","INTEGER"],["ZTIMESTAMP","TIMESTAMP"],["ZBANKTRANSACTIONID","VARCHAR"],["ZCREDENTIALID","VARCHAR"],["ZCURRENCY","VARCHAR"],["ZERRORCODE","VARCHAR"],["ZGROUPJID","VARCHAR"],["ZMESSAGESTANZAID","VARCHAR"],["ZRECEIVERJID","VARCHAR"],["ZSENDERJID","VARCHAR"],["ZTRANSACTIONID","VARCHAR"],["ZMETADATA","BLOB"]],"Z_PRIMARYKEY":[["Z_ENT","INTEGER"],["Z_NAME","VARCHAR"],["Z_SUPER","INTEGER"],["Z_MAX","INTEGER"]]},"ContactsV2":{"ZWAADDRESSBOOKCONTACT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZABUSERID","INTEGER"],["ZISWHATSAPPUSER","INTEGER"],["ZFAVORITE","INTEGER"],["ZCONTACTCHANGEDATE","TIMESTAMP"],["ZFULLNAME","VARCHAR"],["ZGIVENNAME","VARCHAR"],["ZLID","VARCHAR"],["ZPHONENUMBER","VARCHAR"],["ZPHONENUMBERLABEL","VARCHAR"],["ZSTATUS","VARCHAR"],["ZUSERNAME","VARCHAR"],["ZWHATSAPPID","VARCHAR"]],"Z_PRIMARYKEY":[["Z_ENT","INTEGER"],["Z_NAME","VARCHAR"],["Z_SUPER","INTEGER"],["Z_MAX","INTEGER"]]},"LID":{"ZWALIDPROPERTIES":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZKEY","VARCHAR"],["ZVALUE","VARCHAR"]],"ZWALIDTHREADPROPERTIES":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZTHREADJID","VARCHAR"],["ZLID","VARCHAR"]],"ZWAPHONENUMBERLIDPAIR":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZLID","VARCHAR"],["ZPHONENUMBER","VARCHAR"]],"ZWASINTEROPINTEGRATORPROPERTIES":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZINTEGRATORID","INTEGER"],["ZNAME","VARCHAR"]],"ZWAZACCOUNT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZCREATEDAT","TIMESTAMP"],["ZDISPLAYNAME","VARCHAR"],["ZIDENTIFIER","VARCHAR"],["ZPHONENUMBER","VARCHAR"],["ZUSERNAME","VARCHAR"]],"Z_PRIMARYKEY":[["Z_ENT","INTEGER"],["Z_NAME","VARCHAR"],["Z_SUPER","INTEGER"],["Z_MAX","INTEGER"]]},"CallHistory":{"ZWAAGGREGATECALLEVENT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZMISSED","INTEGER"],["ZINCOMING","INTEGER"],["ZVIDEO","INTEGER"],["ZFIRSTDEVICEEVENTDATE","TIMESTAMP"],["ZGROUPCALLCREATORUSERJIDSTRING","VARCHAR"]],"ZWACDCALLEVENT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZOUTCOME","INTEGER"],["Z1CALLEVENTS","INTEGER"],["ZDATE","TIMESTAMP"],["ZDURATION","FLOAT"],["ZBYTESRECEIVED","INTEGER"],["ZBYTESSENT","INTEGER"],["ZCALLIDSTRING","VARCHAR"],["ZGROUPJIDSTRING","VARCHAR"]],"ZWACDCALLEVENTPARTICIPANT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZOUTCOME","INTEGER"],["Z1PARTICIPANTS","INTEGER"],["ZJIDSTRING","VARCHAR"]],"ZWAJOINABLECALLEVENT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZDATE","TIMESTAMP"],["ZCALLIDSTRING","VARCHAR"],["ZGROUPJIDSTRING","VARCHAR"]],"ZWAJOINABLECALLEVENTPARTICIPANT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["Z2PARTICIPANTS","INTEGER"],["ZJIDSTRING","VARCHAR"]],"ZWAUPCOMINGCALLEVENT":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZSCHEDULEDDATE","TIMESTAMP"],["Z)tkcap"
    R"tkcap(CALLIDSTRING","VARCHAR"],["ZTITLE","VARCHAR"]],"Z_PRIMARYKEY":[["Z_ENT","INTEGER"],["Z_NAME","VARCHAR"],["Z_SUPER","INTEGER"],["Z_MAX","INTEGER"]]}}})tkcap";

// The call history: table -> [[column, type], ...].
const std::string_view call_history_capture =
    R"tkcap({"source":"Table and column lists of the Phone and FaceTime call history (CallHistory.storedata); columns only, in declared order.","tables":{"ZCALLDBPROPERTIES":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZTIMER_ALL","FLOAT"],["ZTIMER_INCOMING","FLOAT"],["ZTIMER_LAST","FLOAT"],["ZTIMER_LIFETIME","FLOAT"],["ZTIMER_OUTGOING","FLOAT"]],"ZCALLRECORD":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZANSWERED","INTEGER"],["ZAUTOANSWEREDREASON","INTEGER"],["ZCALLDIRECTORYIDENTITYTYPE","INTEGER"],["ZCALL_CATEGORY","INTEGER"],["ZCALLTYPE","INTEGER"],["ZCOMMUNICATIONTRUSTSCORE","INTEGER"],["ZDISCONNECTED_CAUSE","INTEGER"],["ZFACE_TIME_DATA","INTEGER"],["ZFILTERED_OUT_REASON","INTEGER"],["ZHANDLE_TYPE","INTEGER"],["ZHASMESSAGE","INTEGER"],["ZJUNKCONFIDENCE","INTEGER"],["ZNEEDEDSCANNOUNCEMENT","INTEGER"],["ZNUMBER_AVAILABILITY","INTEGER"],["ZORIGINATED","INTEGER"],["ZORIGINATINGUITYPE","INTEGER"],["ZREAD","INTEGER"],["ZSCREENSHARINGTYPE","INTEGER"],["ZUSEDEMERGENCYVIDEOSTREAMING","INTEGER"],["ZVERIFICATIONSTATUS","INTEGER"],["ZWASEMERGENCYCALL","INTEGER"],["ZINITIATOR","INTEGER"],["ZDATE","TIMESTAMP"],["ZDURATION","FLOAT"],["ZADDRESS","VARCHAR"],["ZBLOCKEDBYEXTENSION","VARCHAR"],["ZBLOCKEDBYEXTENSIONNAME","VARCHAR"],["ZIDENTITYEXTENSION","VARCHAR"],["ZISO_COUNTRY_CODE","VARCHAR"],["ZJUNKIDENTIFICATIONCATEGORY","VARCHAR"],["ZLOCATION","VARCHAR"],["ZNAME","VARCHAR"],["ZORIGINATINGDEVICENAME","VARCHAR"],["ZSERVICE_PROVIDER","VARCHAR"],["ZUNIQUE_ID","VARCHAR"],["ZCONVERSATIONID","BLOB"],["ZIMAGEURL","VARCHAR"],["ZLOCALPARTICIPANTUUID","BLOB"],["ZOUTGOINGLOCALPARTICIPANTUUID","BLOB"],["ZPARTICIPANTGROUPUUID","BLOB"],["ZREMINDERUUID","BLOB"],["ZDIDENABLETRANSLATION","INTEGER"],["ZSAINT_DAVIDS_2","VARCHAR"],["ZSAINT_DAVIDS_1","INTEGER"]],"ZEMERGENCYMEDIAITEM":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZEMERGENCYMEDIATYPE","INTEGER"],["ZUPLOADEDFORCALL","INTEGER"],["ZASSETID","VARCHAR"]],"ZHANDLE":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZTYPE","INTEGER"],["ZNORMALIZEDVALUE","VARCHAR"],["ZVALUE","VARCHAR"]],"ZSAINTDAVIDSCOUNTS":[["Z_PK","INTEGER"],["Z_ENT","INTEGER"],["Z_OPT","INTEGER"],["ZCOUNT","INTEGER"],["ZTYPE","INTEGER"],["ZCALL","INTEGER"]],"Z_2REMOTEPARTICIPANTHANDLES":[["Z_2REMOTEPARTICIPANTCALLS","INTEGER"],["Z_4REMOTEPARTICIPANTHANDLES","INTEGER"]]}})tkcap";

}  // namespace tk_core::demo
