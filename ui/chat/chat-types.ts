// What both chats attach to a message: the references the writer picked in the composer and the
// sources an assistant reply cites.

export interface ReplyReference {
  title: string;
  path: string;
}

export interface ReferenceToken {
  id: string;
  category: string;
  title: string;
  displayTitle: string;
  path?: string;
  conversationId?: string;
  skillId?: string;
  skillSubtype?: 'deai' | 'writing';
  skillKinds?: string[];
  skillStages?: string[];
  skillModes?: string[];
}
