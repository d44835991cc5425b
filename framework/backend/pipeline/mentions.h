// Removal of mention tags from message content.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/event_fields.h"

namespace velkor::pipeline {

// The content of a message as apps see it:
//  1. every tag that mentions the bot itself (an element of d["mentions"] whose "is_you" or
//     "bot" is true, named by its "id" and its "member_openid") becomes one space, in the forms
//     <@!ID>, <@ID>, <qqbot-at-user id="ID" />, <qqbot-at-user id="ID"/>,
//     <qqbot-at-user id='ID' /> and <qqbot-at-user id='ID'/>; for ids that hold a space, '<' or
//     '>' (the platform issues none), the tags are removed in order while the work stays within
//     a bound linear in the content, and those past it stay;
//  2. mention tags of anybody that lead the text ("<@…>", "<qqbot-at-user…>" in any ASCII
//     case) are dropped, however many follow each other;
//  3. the result is trimmed of white space.
std::string strip_self_mentions(std::string_view content, const Json& d);

}  // namespace velkor::pipeline
